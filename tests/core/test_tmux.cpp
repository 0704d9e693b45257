// labels: tmux
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/text.hpp"
#include "core/tmux.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

// Polls until the condition holds (bounded); tests assert on the outcome, not on time.
template <class F>
bool eventually(F f) {
    // Up to 500 tries 10 ms apart, about five seconds in all. It returns false if the condition
    // never held, so the caller's ASSERT fails instead of the test hanging.
    for (int i = 0; i < 500; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Each test gets its own tmux server through test::TmuxEnv. t runs a raw tmux command there and
// flags a non-zero exit together with the arguments, so a setup step that fails shows up where it
// happened.
class TmuxTest : public ::testing::Test {
protected:
    test::TmuxEnv env;
    std::string t(const std::vector<std::string>& args) {
        int code = 0;
        auto out = env.tmux(args, &code);
        EXPECT_EQ(code, 0) << debug_list(args);
        return out;
    }
    // Creates the detached main session quiltmark with one placeholder window __idle__. The fixed
    // 120x40 size keeps pane sizes the same from run to run.
    void main_session() { t({"new-session", "-d", "-s", "quiltmark", "-n", "__idle__", "-x", "120", "-y", "40"}); }
};

}  // namespace

// With no server running, every query reports absence rather than an error. list_windows still
// succeeds with an empty list, counts and memory read as zero, and the content hash and option
// read as nullopt.
TEST_F(TmuxTest, NoServerReadsAsNothing) {
    EXPECT_FALSE(tmux::meta_exists());
    EXPECT_FALSE(tmux::session_exists());
    EXPECT_FALSE(tmux::window_exists("web"));
    auto w = tmux::list_windows();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->empty());
    EXPECT_TRUE(tmux::reap_candidates().empty());
    EXPECT_EQ(tmux::window_pane_count("web"), 0u);
    EXPECT_EQ(tmux::window_content_hash("web"), std::nullopt);
    EXPECT_EQ(tmux::window_rss_mb("web"), 0u);
    EXPECT_TRUE(tmux::extra_indices("web").empty());
    EXPECT_FALSE(tmux::pane_sizes("web"));
    EXPECT_EQ(tmux::gopt("@qm_pin"), std::nullopt);
}

// A failing command's error is the debug_list of its arguments, then " failed: ", then what tmux
// printed. tmux_v fails with the same head.
TEST_F(TmuxTest, RunnerAnswersOutputOrTheFailureText) {
    main_session();
    auto ok = tmux::tmux({"display-message", "-p", "-t", "=quiltmark:", "#{session_name}"});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, "quiltmark\n");

    auto bad = tmux::tmux({"select-window", "-t", "quiltmark:nope"});
    ASSERT_FALSE(bad);
    const std::string head = "tmux [\"select-window\", \"-t\", \"quiltmark:nope\"] failed: ";
    ASSERT_TRUE(bad.error().starts_with(head)) << bad.error();
    EXPECT_NE(bad.error().find("can't find window"), std::string::npos) << bad.error();

    auto v = tmux::tmux_v({"has-session", "-t", "=nothere"});
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().starts_with("tmux [\"has-session\", \"-t\", \"=nothere\"] failed: ")) << v.error();
}

// A window name with a multibyte character comes back byte for byte; this checks that the runner
// starts tmux with a UTF-8 locale.
TEST_F(TmuxTest, RunnerSetsTheUtf8Locale) {
    main_session();
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "caf\xc3\xa9"});
    auto w = tmux::list_windows();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::vector<std::string>{"caf\xc3\xa9"});
}

// gopt trims white space around the value. An option set to empty reads as nullopt, the same as
// one never set.
TEST_F(TmuxTest, GlobalOptionIsTrimmedAndEmptyIsNone) {
    main_session();
    t({"set-option", "-g", "@qm_pin", "  @3 \t"});
    EXPECT_EQ(tmux::gopt("@qm_pin"), "@3");
    t({"set-option", "-g", "@qm_cycle", ""});
    EXPECT_EQ(tmux::gopt("@qm_cycle"), std::nullopt);
    EXPECT_EQ(tmux::gopt("@qm_never_set"), std::nullopt);
}

// session_exists here tracks quiltmark-pin and meta_exists tracks quiltmark. Both must match whole
// names: quiltmark-pin alone leaves meta_exists false, and quiltmark-pinned leaves session_exists
// false.
TEST_F(TmuxTest, SessionProbesMatchExactNamesOnly) {
    // Only the pin session: the main session must not be found through it by prefix.
    t({"new-session", "-d", "-s", "quiltmark-pin"});
    EXPECT_FALSE(tmux::meta_exists());
    EXPECT_TRUE(tmux::session_exists());
    // With only the pin session present, the window and reap listings read the main session and
    // find nothing.
    EXPECT_TRUE(tmux::list_windows()->empty());
    EXPECT_TRUE(tmux::reap_candidates().empty());

    main_session();
    EXPECT_TRUE(tmux::meta_exists());
    t({"kill-session", "-t", "=quiltmark-pin"});
    t({"new-session", "-d", "-s", "quiltmark-pinned"});
    EXPECT_FALSE(tmux::session_exists());
}

// list_windows leaves out names wrapped in double underscores and keeps creation order.
// window_exists still finds __idle__, and its match is exact and case-sensitive.
TEST_F(TmuxTest, WindowListingsAndExactNames) {
    main_session();
    for (auto n : {"web", "__scratch__", "api", "web2"}) t({"new-window", "-d", "-t", "=quiltmark", "-n", n});
    auto w = tmux::list_windows();
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, (std::vector<std::string>{"web", "api", "web2"}));
    EXPECT_TRUE(tmux::window_exists("web"));
    EXPECT_TRUE(tmux::window_exists("__idle__"));
    EXPECT_FALSE(tmux::window_exists("we"));
    EXPECT_FALSE(tmux::window_exists("Web"));

    // A name that is a prefix of another addresses nothing else. (All-digit
    // names, which tmux reads as indices, are refused when a workspace is saved.)
    t({"split-window", "-d", "-t", "=quiltmark:=web2"});
    // The pane count targets the window by exact name, so web2's second pane never counts for web,
    // and the prefix we finds no window at all.
    EXPECT_EQ(tmux::window_pane_count("web2"), 2u);
    EXPECT_EQ(tmux::window_pane_count("web"), 1u);
    EXPECT_EQ(tmux::window_pane_count("we"), 0u);
}

// Each candidate carries its name, whether it is the active window, and whether @qm_no_reap is
// set. Only the exact value on exempts a window, so ON leaves __scratch__ unexempted. A name
// holding | comes through whole, and __idle__ is not a candidate while __scratch__ is.
TEST_F(TmuxTest, ReapCandidatesCarryActiveAndExemption) {
    main_session();
    t({"new-window", "-t", "=quiltmark", "-n", "web|api"});  // becomes the active window
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "db"});
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "__scratch__"});
    t({"set-option", "-w", "-t", "=quiltmark:=db", "@qm_no_reap", "on"});
    t({"set-option", "-w", "-t", "=quiltmark:=__scratch__", "@qm_no_reap", "ON"});
    using C = tmux::ReapCandidate;
    EXPECT_EQ(tmux::reap_candidates(),
              (std::vector<C>{{"web|api", true, false}, {"db", false, true}, {"__scratch__", false, false}}));
}

// Three splits give four panes. pane_sizes must match tmux's own list-panes output, in pane order,
// written as widthxheight one per line.
TEST_F(TmuxTest, PaneSizesAndExtraIndices) {
    main_session();
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "web"});
    t({"split-window", "-d", "-h", "-t", "=quiltmark:=web"});
    t({"split-window", "-d", "-v", "-t", "=quiltmark:=web.1"});
    t({"split-window", "-d", "-v", "-t", "=quiltmark:=web.0"});
    auto expect = t({"list-panes", "-t", "=quiltmark:=web", "-F", "#{pane_width}x#{pane_height}"});
    auto sizes = tmux::pane_sizes("web");
    ASSERT_TRUE(sizes) << sizes.error();
    ASSERT_EQ(sizes->size(), 4u);
    std::string got;
    for (auto s : *sizes) got += (got.empty() ? "" : "\n") + std::to_string(s.width) + "x" + std::to_string(s.height);
    EXPECT_EQ(got, expect);

    // extra_indices returns the pane indices whose @qm_extra is exactly 1, so 0 and yes do not
    // count. An unknown window gives an empty list, while pane_sizes reports the tmux failure
    // naming the exact target it used.
    t({"set-option", "-p", "-t", "=quiltmark:=web.1", "@qm_extra", "1"});
    t({"set-option", "-p", "-t", "=quiltmark:=web.2", "@qm_extra", "0"});
    t({"set-option", "-p", "-t", "=quiltmark:=web.3", "@qm_extra", "yes"});
    EXPECT_EQ(tmux::extra_indices("web"), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(tmux::extra_indices("nope").empty());

    auto missing = tmux::pane_sizes("nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("tmux [\"list-panes\", \"-t\", \"=quiltmark:=nope\"")) << missing.error();
}

TEST_F(TmuxTest, ContentHashFollowsTheVisibleScreen) {
    main_session();
    // The panes run cat so their screens hold still. The hash must repeat while nothing changes.
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "web", "cat"});
    t({"split-window", "-d", "-t", "=quiltmark:=web", "cat"});
    auto h1 = tmux::window_content_hash("web");
    ASSERT_TRUE(h1);
    EXPECT_EQ(tmux::window_content_hash("web"), h1);

    auto pane1 = t({"display-message", "-p", "-t", "=quiltmark:=web.1", "#{pane_id}"});
    // The typed z appears only after cat echoes it, so the test polls capture-pane before hashing
    // again; hashing at once could see the old screen.
    t({"send-keys", "-t", pane1, "-l", "z"});
    ASSERT_TRUE(eventually([&] { return t({"capture-pane", "-p", "-t", pane1}).find('z') != std::string::npos; }));
    auto h2 = tmux::window_content_hash("web");
    ASSERT_TRUE(h2);
    EXPECT_NE(*h2, *h1);
    EXPECT_EQ(tmux::window_content_hash("web"), h2);

    // Removing a pane changes it too, even when the rest looks the same.
    t({"kill-pane", "-t", pane1});
    auto h3 = tmux::window_content_hash("web");
    ASSERT_TRUE(h3);
    EXPECT_NE(*h3, *h2);
    EXPECT_EQ(tmux::window_content_hash("nope"), std::nullopt);
}

// The pane's shell runs the hog script in a child shell, so the roughly 64 MiB sits below the
// pane's own process. A reading of at least 60 MB therefore shows the whole process tree was
// summed. The ready file marks the moment the memory is held.
TEST_F(TmuxTest, MemoryCountsTheWholeProcessTreeAndSkipsDeadPanes) {
    main_session();
    test::TempDir d;
    // The pane's shell starts a child shell that holds about 64 MiB resident.
    test::write_file(d / "hog.sh",
                     "x=$(head -c 67108864 /dev/zero | tr '\\0' a)\nprintf ready > \"$1\"\nsleep 600\n");
    std::string ready = d / "ready";
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "web", "sh -c 'sh " + (d / "hog.sh") + " " + ready + "; true'"});
    ASSERT_TRUE(eventually([&] { return test::read_file(ready) == "ready"; }));
    auto mb = tmux::window_rss_mb("web");
    EXPECT_GE(mb, 60u);
    EXPECT_LT(mb, 400u);

    // remain-on-exit keeps the pane after its command exits. A dead pane has no process, so its
    // window reads as zero megabytes.
    t({"new-window", "-d", "-t", "=quiltmark", "-n", "dead2"});
    t({"set-option", "-w", "-t", "=quiltmark:=dead2", "remain-on-exit", "on"});
    t({"respawn-pane", "-k", "-t", "=quiltmark:=dead2", "sh -c 'exit 0'"});
    ASSERT_TRUE(eventually([&] { return t({"display-message", "-p", "-t", "=quiltmark:=dead2", "#{pane_dead}"}) == "1"; }));
    EXPECT_EQ(tmux::window_rss_mb("dead2"), 0u);
}

// With the program pointed at a path that does not exist, the raw runner reports the spawn error
// with the OS error text, and every query falls back to absence. The override is cleared before
// any assertion, so a failed check cannot leave it set. The final meta_exists shows the real tmux
// is used again.
TEST_F(TmuxTest, ATmuxThatCannotStartReadsAsNothingThere) {
    main_session();
    tmux::set_program_override(env.home() + "/no-such-tmux");
    auto r = tmux::tmux({"list-windows", "-t", "=quiltmark"});
    auto meta = tmux::meta_exists();
    auto windows = tmux::list_windows();
    auto exists = tmux::window_exists("__idle__");
    auto count = tmux::window_pane_count("__idle__");
    auto hash = tmux::window_content_hash("__idle__");
    auto opt = tmux::gopt("base-index");
    tmux::set_program_override("");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "tmux [\"list-windows\", \"-t\", \"=quiltmark\"]: No such file or directory (os error 2)");
    EXPECT_FALSE(meta);
    ASSERT_TRUE(windows);
    EXPECT_TRUE(windows->empty());
    EXPECT_FALSE(exists);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(hash, std::nullopt);
    EXPECT_EQ(opt, std::nullopt);
    EXPECT_TRUE(tmux::meta_exists());
}
