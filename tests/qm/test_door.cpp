// labels: tmux
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

#include "core/attention/attention.hpp"
#include "core/base/json.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "tests/qm/qm_tool.hpp"
#include "tests/support/recording_control.hpp"
#include "tests/support/testenv.hpp"
#include "tools/qm/cli.hpp"
#include "tools/qm/store.hpp"

using namespace qm;
using test::qm_run;

namespace {

// Prepends "attention door" to the arguments, so door({"seen", p}) runs "qm attention door seen
// p".
proc::Output door(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"attention", "door"});
    return qm_run(args, input);
}

// Two workspace windows: "api" (shown as "API board") and "web".
struct Grid {
    // A private tmux server whose home also holds the attention state folder that the helpers
    // below read.
    test::TmuxEnv tmux;
    test::TempDir work{"qmw"};
    std::string state, api, web;
    // QM_ATTENTION_STATE is unset so the tool uses the folder under the tmux environment's home,
    // which state names; api_cmd lets a test replace the api pane's program with one that records
    // what it receives.
    explicit Grid(const std::string& api_cmd = "sleep 600") {
        state = tmux.home() + "/.claude/qm-attention";
        tmux.env().unset("QM_ATTENTION_STATE");
        // The api window starts in work, which is the cwd that owed reports, and its @name option
        // is what owed and the pill show as the window name.
        tmux.tmux({"new-session", "-d", "-s", "quiltmark", "-x", "120", "-y", "40", "-n", "api", "-c", work.path(), api_cmd});
        tmux.tmux({"set-option", "-w", "-t", "quiltmark:api", "@name", "API board"});
        tmux.tmux({"new-window", "-d", "-t", "quiltmark", "-n", "web", "sleep 600"});
        api = tmux.tmux({"display-message", "-p", "-t", "quiltmark:api", "#{pane_id}"});
        web = tmux.tmux({"display-message", "-p", "-t", "quiltmark:web", "#{pane_id}"});
    }
    // Runs a hook verb for a pane with the given JSON on standard input; the default empty object
    // is a hook with no message.
    proc::Output hook(const std::string& verb, const std::string& pane, const std::string& input = "{}") {
        return qm_run({"attention", "hook", verb, "--pane", pane}, input);
    }
    std::string active() { return tmux.tmux({"display-message", "-p", "-t", "quiltmark:", "#{pane_id}"}); }
    // Asks the store which kind, if any, a pane stands as in the queue file; nullopt means it is
    // not waiting.
    std::optional<std::string> standing(const std::string& pane) {
        return tool::store::standing(test::read_file(state + "/queue"), pane);
    }
    bool owed_file(const std::string& pane) {
        // Owed files drop the leading '%': pane %5 is recorded in owed/5.json.
        return std::filesystem::exists(state + "/owed/" + pane.substr(1) + ".json");
    }
};

}  // namespace

TEST(QmDoor, ReplyTypesTheTextIntoThePaneThenEnter) {
    test::TempDir out_dir;
    std::string out = out_dir / "got";
    // The api pane reads one line, writes it without its newline to out, then sleeps so the pane
    // stays alive.
    Grid g("sh -c 'IFS= read -r line; printf \"%s\" \"$line\" > " + out + "; sleep 600'");
    ASSERT_TRUE(g.hook("stop", g.api, R"({"last_assistant_message":"Which key?"})").ok());
    ASSERT_TRUE(g.owed_file(g.api));

    // Text that starts with '-' and holds a quote and a '#' must arrive literally; the trailing
    // newline from stdin becomes Enter, which completes the read.
    auto r = door({"reply", g.api}, "-keep the vendor's SKU #1\n");
    ASSERT_TRUE(r.ok()) << r.err;
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(out) && std::filesystem::file_size(out) > 0; }));
    EXPECT_EQ(test::read_file(out), "-keep the vendor's SKU #1");
    // A reply also settles the pane: its owed file is removed and it leaves the queue.
    EXPECT_FALSE(g.owed_file(g.api));
    EXPECT_EQ(g.standing(g.api), std::nullopt);
}

TEST(QmDoor, LongReplyArrivesWhole) {
    test::TempDir out_dir;
    std::string out = out_dir / "got";
    // A raw terminal, as agent programs keep it: every byte and the Enter (CR) arrive.
    Grid g("sh -c 'stty raw -echo; exec cat > " + out + "'");
    std::string text;
    // Appends numbered words holding a two-byte 'ö' until the text reaches at least 20000 bytes,
    // so the reply cannot go in one small write.
    for (int i = 0; text.size() < 20000; ++i) text += "wörd" + std::to_string(i) + " ";
    auto r = door({"reply", g.api}, text + "\n");
    ASSERT_TRUE(r.ok()) << r.err;
    // In raw mode the terminal passes Enter through as CR, with no newline translation.
    std::string want = text + "\r";
    // The result of eventually is ignored here; the size assertion below reports a short arrival.
    test::eventually([&] { return std::filesystem::file_size(out) >= want.size(); });
    std::string got = test::read_file(out);
    ASSERT_EQ(got.size(), want.size());
    // On a mismatch the message gives the offset of the first differing byte instead of dumping
    // 20000 bytes.
    EXPECT_TRUE(got == want) << "differs from byte " << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
}

TEST(QmDoor, ReplyPiecesEndingInASemicolonArriveWhole) {
    test::TempDir out_dir;
    std::string out = out_dir / "got";
    Grid g("sh -c 'stty raw -echo; exec cat > " + out + "'");
    // The first piece sent ends exactly at the ';', and so does the reply.
    std::string text = std::string(4095, 'x') + ";tail;";
    auto r = door({"reply", g.api}, text + "\n");
    ASSERT_TRUE(r.ok()) << r.err;
    std::string want = text + "\r";
    test::eventually([&] { return std::filesystem::file_size(out) >= want.size(); });
    EXPECT_EQ(test::read_file(out), want);
}

TEST(QmDoor, ReplyAndGotoToAMissingPaneFail) {
    Grid g;
    for (auto verb : {"reply", "goto"}) {
        // Both verbs must fail with the exact one-line message naming the missing pane.
        auto r = door({verb, "%999"}, "hello");
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.err, std::string("qm attention door ") + verb + ": no pane %999\n");
    }
}

TEST(QmDoor, OwedListsLivePanesInRecordOrder) {
    Grid g;
    ASSERT_TRUE(g.hook("stop", g.api, R"({"last_assistant_message":"API done. Deploy?"})").ok());
    ASSERT_TRUE(g.hook("stop", g.web, R"({"last_assistant_message":"web done"})").ok());
    // A hand-written owed record for pane %999, which does not exist, checks that owed skips
    // records of dead panes.
    tool::store::OwedEntry gone{"%999", "stop", 5, "old", "/", "bye", "", ""};
    test::write_file(g.state + "/owed/999.json", json::dump(tool::store::owed_to_json(gone)));
    // Dismissing web drops both its owed record and its queue entry, leaving api as the only
    // listed pane.
    ASSERT_TRUE(door({"owed", "dismiss", g.web}).ok());
    EXPECT_EQ(g.standing(g.web), std::nullopt);

    auto r = door({"owed", "--json"});
    ASSERT_TRUE(r.ok()) << r.err;
    auto list = json::parse(r.out);
    ASSERT_TRUE(list) << r.out;
    ASSERT_EQ(list->size(), 1u) << r.out;
    const auto& e = (*list)[0];
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    // The order of keys in the JSON object is checked too, not only the set of keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"pane", "kind", "since", "age", "window", "cwd", "message", "queued",
                                              "verdict", "why"}));
    EXPECT_EQ(e["pane"], g.api);
    EXPECT_EQ(e["kind"], "stop");
    EXPECT_GE(e["age"].get<int64_t>(), 0);
    EXPECT_EQ(e["window"], "API board");
    EXPECT_EQ(e["cwd"], g.work.path());
    EXPECT_EQ(e["message"], "API done. Deploy?");
    // queued is true while the pane still stands in the waiting queue.
    EXPECT_EQ(e["queued"], true);

    // Seen, the pane leaves the waiting queue but is still owed a reply.
    ASSERT_TRUE(door({"seen", g.api}).ok());
    list = json::parse(door({"owed", "--json"}).out);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]["queued"], false);
}

TEST(QmDoor, SeenReleasesAFinishedPaneButNotAQuestion) {
    Grid g;
    // An input hook is a question and a stop hook is a finished pane; seen must release only the
    // second.
    ASSERT_TRUE(g.hook("input", g.api, "Overwrite?").ok());
    ASSERT_TRUE(g.hook("stop", g.web).ok());
    ASSERT_TRUE(door({"seen", g.api}).ok());
    ASSERT_TRUE(door({"seen", g.web}).ok());
    EXPECT_EQ(g.standing(g.api), "input");
    EXPECT_EQ(g.standing(g.web), std::nullopt);
}

TEST(QmDoor, StatusPillAndCyclingFollowTheQueue) {
    Grid g;
    // With an empty queue both the pill and the status print nothing.
    EXPECT_EQ(qm_run({"attention", "pill"}).out, "");
    EXPECT_EQ(door({"status"}).out, "");

    ASSERT_TRUE(g.hook("stop", g.web).ok());
    ASSERT_TRUE(g.hook("input", g.api, R"({"message":"Ship it?\nreally"})").ok());
    auto pill = qm_run({"attention", "pill"});
    ASSERT_TRUE(pill.ok());
    // The pill line is tab-separated: the head entry's kind, the queue length, the window name,
    // the pane, and the message with its newline flattened to a space. The question heads the
    // queue although web was hooked first.
    EXPECT_EQ(pill.out, "input\t2\tAPI board\t" + g.api + "\tShip it? really\n");
    auto status = door({"status"}).out;
    EXPECT_NE(status.find("⚠ 1"), std::string::npos) << status;
    EXPECT_NE(status.find("✓ 1"), std::string::npos) << status;

    // Queue order: the question, then the finished pane; cycling wraps.
    g.tmux.env().set("TMUX_PANE", g.api);
    // From api, the head, next goes to web; prev from api wraps around the two-entry queue and
    // lands on web as well.
    ASSERT_TRUE(door({"next"}).ok());
    EXPECT_EQ(g.active(), g.web);
    ASSERT_TRUE(door({"prev"}).ok());
    EXPECT_EQ(g.active(), g.web);
    g.tmux.env().set("TMUX_PANE", g.web);
    // From web, the last entry, next wraps back to api.
    ASSERT_TRUE(door({"next"}).ok());
    EXPECT_EQ(g.active(), g.api);
    ASSERT_TRUE(door({"goto", g.web}).ok());
    EXPECT_EQ(g.active(), g.web);
}

// The pin session shares the main session's windows and was used last, so a
// pane id alone would name it; the jump still moves the grid.
TEST(QmDoor, GotoShowsThePaneInTheGridWhileAWindowIsPinned) {
    Grid g;
    g.tmux.tmux({"new-window", "-t", "quiltmark", "-n", "ops", "sleep 600"});
    // The pin session is grouped with quiltmark and its current window is web's, so goto api must
    // still make api active in the main session.
    g.tmux.tmux({"new-session", "-d", "-t", "=quiltmark", "-s", "quiltmark-pin"});
    g.tmux.tmux({"select-window", "-t", "=quiltmark-pin:" + g.tmux.tmux({"display-message", "-p", "-t", g.web,
                                                                          "#{window_id}"})});
    ASSERT_TRUE(door({"goto", g.api}).ok());
    EXPECT_EQ(g.active(), g.api);
}

// A jump raises a terminal through the control the program is handed: the
// pinned window's own terminal for a pane of the pinned window, the grid's
// when the pin has none, the grid's for every other pane.
TEST(QmDoor, GotoRaisesTheTerminalThroughTheControlItIsHanded) {
    Grid g;
    g.tmux.tmux({"new-session", "-d", "-t", "=quiltmark", "-s", "quiltmark-pin"});
    // @qm_pin holds web's window id, which marks web's window as the pinned one.
    g.tmux.tmux({"set-option", "-g", "@qm_pin", g.tmux.tmux({"display-message", "-p", "-t", g.web, "#{window_id}"})});
    struct Case {
        std::string pane;
        bool pin_terminal;
        std::vector<std::string> calls;
    } cases[] = {
        {g.api, true, {"focus_grid"}},
        {g.web, true, {"focus_pin"}},
        {g.web, false, {"focus_pin", "focus_grid"}},
    };
    for (const auto& c : cases) {
        test::RecordingControl term;
        // pin_answer sets what the recording control reports when asked to raise the pin's
        // terminal; false makes goto fall back to the grid, which gives two calls.
        term.pin_answer = c.pin_terminal;
        // tool::run is called in-process so that the recording control receives the focus calls; 0
        // is a successful exit.
        EXPECT_EQ(tool::run({"attention", "door", "goto", c.pane}, term), 0);
        EXPECT_EQ(term.calls(), c.calls) << c.pane << " " << c.pin_terminal;
    }
}

TEST(QmDoor, StepAndPaneIndexMoveWithinTheWindow) {
    Grid g;
    // Two horizontal splits leave the api window with three panes, indexes 0 to 2, and the third
    // one is looked up by its index.
    g.tmux.tmux({"split-window", "-h", "-t", g.api, "sleep 600"});
    g.tmux.tmux({"split-window", "-h", "-t", "quiltmark:api", "sleep 600"});
    std::string third = g.tmux.tmux({"display-message", "-p", "-t", "quiltmark:api.2", "#{pane_id}"});
    g.tmux.tmux({"select-window", "-t", "quiltmark:api"});
    g.tmux.env().set("TMUX_PANE", g.api);
    // pane N selects by index within the window of TMUX_PANE; 7 is out of range for three panes.
    ASSERT_TRUE(door({"pane", "2"}).ok());
    EXPECT_EQ(g.active(), third);
    auto r = door({"pane", "7"});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.err, "qm attention door pane: no pane 7 in this window\n");
    g.tmux.env().set("TMUX_PANE", third);
    // From the rightmost pane, stepping left lands on index 1.
    ASSERT_TRUE(door({"step", "L"}).ok());
    std::string middle = g.tmux.tmux({"display-message", "-p", "-t", "quiltmark:api.1", "#{pane_id}"});
    EXPECT_EQ(g.active(), middle);
    // side pin is only checked to succeed.
    EXPECT_TRUE(door({"side", "pin"}).ok());
}

namespace {

// The chime's settings live in the attention state folder, the device's in HOME.
struct ChimeHome {
    // The state folder holds the mute, volume and device settings; home is where the notify app
    // for the device list is looked up.
    test::TempDir state;
    test::TempDir home;
    test::ScopedEnv env;
    ChimeHome() {
        env.set("QM_ATTENTION_STATE", state.path());
        env.set("HOME", home.path());
    }
};

}  // namespace

TEST(QmDoor, ChimeSettingsRoundTrip) {
    ChimeHome g;
    // With no mute file, the remaining time reads as zero seconds.
    EXPECT_EQ(door({"mute", "--raw"}).out, "0\n");
    ASSERT_TRUE(door({"mute", "5"}).ok());
    int64_t left = std::stoll(door({"mute", "--raw"}).out);
    // Five minutes is 300 seconds; allowing values down to 241 leaves slack for the time that
    // passes between set and read.
    EXPECT_GT(left, 240);
    EXPECT_LE(left, 300);
    ASSERT_TRUE(door({"mute", "off"}).ok());
    EXPECT_EQ(door({"mute", "--raw"}).out, "0\n");
    // Any minutes the core may pass are taken; what is left reads as the core's u32.
    g.env.set("QM_ATTENTION_QM", test::qm_path);
    // 20000 minutes is 1,200,000 seconds; the bound allows one minute of slack.
    ASSERT_TRUE(attention::set_mute(20000));
    auto secs = attention::mute_remaining();
    ASSERT_TRUE(secs) << secs.error();
    EXPECT_GT(*secs, 20000u * 60 - 60);
    // UINT32_MAX minutes in seconds exceeds a u32, so the remaining time reads back capped at
    // UINT32_MAX.
    auto most = attention::set_mute(UINT32_MAX);
    ASSERT_TRUE(most) << most.error();
    EXPECT_EQ(attention::mute_remaining(), UINT32_MAX);
    ASSERT_TRUE(attention::set_mute(0));
    EXPECT_EQ(attention::mute_remaining(), 0u);
    // 4294967296 is 2^32, one past the largest u32, and the command line rejects it.
    EXPECT_FALSE(door({"mute", "4294967296"}).ok());

    // 70 is the volume with nothing set; 0 and 100 are both accepted ends of the range.
    EXPECT_EQ(door({"volume", "--raw"}).out, "70\n");
    ASSERT_TRUE(door({"volume", "0"}).ok());
    EXPECT_EQ(door({"volume", "--raw"}).out, "0\n");
    ASSERT_TRUE(door({"volume", "100"}).ok());
    EXPECT_EQ(door({"volume", "--raw"}).out, "100\n");

    EXPECT_EQ(door({"device", "--raw"}).out, "auto\n");
    // Surrounding spaces are trimmed from a device name; a name of only spaces is rejected.
    ASSERT_TRUE(door({"device", "  BuiltInSpeakerDevice "}).ok());
    EXPECT_EQ(door({"device", "--raw"}).out, "BuiltInSpeakerDevice\n");
    ASSERT_TRUE(door({"device", "auto"}).ok());
    EXPECT_EQ(door({"device", "--raw"}).out, "auto\n");
    EXPECT_FALSE(door({"device", "   "}).ok());

    // Devices come from the notify app when it is installed.
    auto list = door({"device", "--list"});
    // With no notify app under HOME the list is empty rather than an error.
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list.out, "");
    // A fake app at the expected path answers only --devices, printing an id, a name and a default
    // marker separated by tabs.
    test::write_file(g.home / "Library/Application Support/quiltmark/QuiltmarkNotify.app/Contents/MacOS/QuiltmarkNotify",
                     "#!/bin/sh\n[ \"$1\" = --devices ] || exit 3\n"
                     "printf 'spk\\tSpeakers\\tdefault\\nhdmi\\tTV\\t-\\n'\n",
                     0755);
    list = door({"device", "--list"});
    ASSERT_TRUE(list.ok()) << list.err;
    EXPECT_EQ(list.out, "spk\tSpeakers\tdefault\nhdmi\tTV\t-\n");

    // The desktop's readers take what the tool prints.
    auto devices = attention::devices();
    ASSERT_TRUE(devices) << devices.error();
    // The third column maps to the default flag: "default" is true and "-" is false.
    EXPECT_EQ(*devices, (std::vector<attention::OutputDevice>{{"spk", "Speakers", true}, {"hdmi", "TV", false}}));
    // set_device trims surrounding spaces as the command line does.
    ASSERT_TRUE(attention::set_device(" hdmi "));
    EXPECT_EQ(attention::device(), "hdmi");
    ASSERT_TRUE(attention::set_device("auto"));
    EXPECT_EQ(attention::device(), "auto");
    ASSERT_TRUE(attention::set_volume(0));
    EXPECT_EQ(attention::volume(), 0);
}

TEST(QmDoor, ChimeNumbersAreDigitsOnlyAndABadMuteFileIsAnError) {
    ChimeHome g;
    // Minutes and levels as given on the command line: one rule for both.
    struct Arg {
        std::string verb, value;
        bool taken;
    };
    // Leading zeros are accepted even at 21 digits, while a sign, a space, a suffix or an empty
    // value rejects it.
    for (const auto& c : std::vector<Arg>{{"mute", "0005", true},
                                          {"mute", "+5", false},
                                          {"mute", " 5", false},
                                          {"mute", "5m", false},
                                          {"mute", "-1", false},
                                          {"volume", "+50", false},
                                          {"volume", "50 ", false},
                                          {"volume", "", false},
                                          {"volume", "000000000000000000050", true}}) {
        EXPECT_EQ(door({c.verb, c.value}).ok(), c.taken) << c.verb << " " << c.value;
    }
    // The mute file as the chime and the desktop read it: a time that does
    // not read is an error, not "not muted".
    struct File {
        std::string text;
        std::string out, err;
    };
    for (const auto& c : std::vector<File>{
             {"", "0\n", ""},
             {"12\n", "0\n", ""},
             {"soon\n", "", "qm attention door mute: the mute file does not hold a time: soon\n"},
             {"-5\n", "", "qm attention door mute: the mute file does not hold a time: -5\n"},
         }) {
        test::write_file(g.state / "mute", c.text);
        auto r = door({"mute", "--raw"});
        EXPECT_EQ(r.out, c.out) << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
        EXPECT_EQ(r.ok(), c.err.empty()) << c.text;
    }
}

TEST(QmDoor, TheAppsDoorCallsGiveUpOnAStuckLock) {
    // Door verbs run on the app's main thread: a stuck lock holder must not
    // stop every other command, so the app's calls wait only briefly.
    Grid g;
    g.tmux.env().set("QM_ATTENTION_QM", test::qm_path);
    ASSERT_TRUE(g.hook("stop", g.api, R"({"last_assistant_message":"Done."})").ok());
    // The test takes the exclusive lock on the state folder's lock file itself, as a stuck holder
    // would.
    int fd = ::open((g.state + "/.qm.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // owed_dismiss must return an error once door_lock_wait_ms has passed instead of blocking on
    // the held lock.
    auto r = attention::owed_dismiss(g.api);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("locked by another process (waited " + std::to_string(attention::door_lock_wait_ms) +
                             " ms"),
              std::string::npos)
        << r.error();
    // The failed call leaves the owed record in place; once the lock is released, the same call
    // succeeds and removes it.
    EXPECT_TRUE(g.owed_file(g.api));
    EXPECT_TRUE(attention::owed_dismiss(g.api));
    EXPECT_FALSE(g.owed_file(g.api));
}
