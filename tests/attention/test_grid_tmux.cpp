// labels: tmux
#include <gtest/gtest.h>

#include "core/attention/grid.hpp"
#include "core/attention/queue.hpp"
#include "core/base/host.hpp"
#include "core/state/registry.hpp"
#include "core/tmux/tmux.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

// SetUp points the attention state at a temp dir and clears QM_ATTENTION_TMUX and
// QM_ATTENTION_SOCKET, so the board talks to the TmuxEnv server. The database is opened but not
// migrated, leaving each test to decide whether the schema exists.
class GridTmux : public ::testing::Test {
protected:
    void SetUp() override {
        t.env().set("QM_ATTENTION_STATE", state.path());
        t.env().unset("QM_ATTENTION_TMUX");
        t.env().unset("QM_ATTENTION_SOCKET");
        auto opened = state::DbPool::open(state / "state.db");
        ASSERT_TRUE(opened) << opened.error();
        db = *opened;
    }
    void migrate() {
        auto r = db->with_conn([](db::Conn& c) { return state::run_migrations(c); });
        ASSERT_TRUE(r) << r.error();
    }
    // The session value is the tmux window that takes the workspace name, as api-ws becoming "api"
    // shows below.
    void save(const std::string& id, const std::string& name, const std::string& session) {
        state::Workspace w;
        w.id = id;
        w.name = name;
        w.session = session;
        w.rows = 1;
        w.cols = 1;
        auto r = state::registry::save_one(*db, w);
        ASSERT_TRUE(r) << r.error();
    }
    // Aborts the test, naming the subcommand, if tmux exits non-zero.
    void tmux_ok(const std::vector<std::string>& args) {
        int code = 0;
        t.tmux(args, &code);
        ASSERT_EQ(code, 0) << args.front();
    }
    // Two workspace windows, the idle placeholder and a window pinned into the pin session.
    void start_server() {
        // The 200x50 size leaves room for the later splits, and each pane runs sleep so that it
        // stays alive.
        tmux_ok({"new-session", "-d", "-s", "quiltmark", "-n", "__idle__", "-x", "200", "-y", "50", "sleep 600"});
        tmux_ok({"new-window", "-d", "-t", "=quiltmark:", "-n", "api-ws", "sleep 600"});
        // Splitting right, then splitting pane 1 downward, gives pane 0 on the left, pane 1 top
        // right and pane 2 below it.
        tmux_ok({"split-window", "-h", "-t", "=quiltmark:=api-ws", "sleep 600"});
        tmux_ok({"split-window", "-v", "-t", "=quiltmark:=api-ws.1", "sleep 600"});
        tmux_ok({"new-window", "-d", "-t", "=quiltmark:", "-n", "scratch", "sleep 600"});
        tmux_ok({"new-session", "-d", "-s", "quiltmark-pin", "-n", "side", "sleep 600"});
        // Linking the same window into the pin session lets the test check that it is drawn only
        // once.
        tmux_ok({"link-window", "-s", "=quiltmark:=api-ws", "-t", "quiltmark-pin:7"});
    }
    // The last id is kept even when it has no trailing newline.
    std::vector<std::string> api_panes() {
        std::string ids = t.tmux({"list-panes", "-t", "=quiltmark:=api-ws", "-F", "#{pane_id}"});
        std::vector<std::string> out;
        size_t a = 0, b;
        while ((b = ids.find('\n', a)) != std::string::npos) {
            out.push_back(ids.substr(a, b - a));
            a = b + 1;
        }
        out.push_back(ids.substr(a));
        return out;
    }
    test::TmuxEnv t;
    test::TempDir state;
    state::Db db;
};

}  // namespace

// The queue marks pane 1 as asking for input 200 seconds ago, and a fresh progress file marks pane
// 2 as working, giving two rows. w2 names a window that does not exist, so it draws nothing.
// scratch has no registry entry and keeps its window name, and the idle window is left out.
TEST_F(GridTmux, MapsFollowTmuxGeometryAndTheRegistryNames) {
    migrate();
    save("w1", "api", "api-ws");
    save("w2", "not running", "elsewhere");
    start_server();
    auto panes = api_panes();
    ASSERT_EQ(panes.size(), 3u);
    int64_t now = attention::queue::now_secs();
    test::write_file(state / "queue", std::to_string(now - 200) + "\t" + panes[1] + "\tinput\n");
    test::write_file(state / ("progress/" + attention::queue::file_id(panes[2]) + ".json"),
                     "{\"ts\":" + std::to_string(now) + ",\"tool\":\"Bash\"}\n");

    auto b = attention::board(*db);
    ASSERT_TRUE(b) << b.error();
    ASSERT_EQ(b->rows.size(), 2u);
    ASSERT_EQ(b->windows.size(), 2u) << json::dump(attention::to_json(*b));
    const auto& api = b->windows[0];
    EXPECT_EQ(api.window, "api-ws");
    EXPECT_EQ(api.name, "api");
    EXPECT_EQ(b->windows[1].window, "scratch");
    EXPECT_EQ(b->windows[1].name, "scratch");
    ASSERT_EQ(api.panes.size(), 3u);  // the pinned copy is not drawn twice

    // Geometry as tmux itself reports it; the window spans its panes.
    uint32_t cols = 0, rows = 0;
    // Each pane's stored geometry must equal tmux's own report, and the window size is recomputed
    // from the furthest right and bottom edges.
    for (size_t i = 0; i < 3; ++i) {
        std::string geo = t.tmux({"display-message", "-p", "-t", panes[i],
                                  "#{pane_left} #{pane_top} #{pane_width} #{pane_height}"});
        const auto& p = api.panes[i];
        EXPECT_EQ(p.pane, panes[i]);
        EXPECT_EQ(geo, std::to_string(p.left) + " " + std::to_string(p.top) + " " + std::to_string(p.width) + " " +
                           std::to_string(p.height));
        EXPECT_EQ(p.cmd, "sleep");
        cols = std::max(cols, p.left + p.width);
        rows = std::max(rows, p.top + p.height);
    }
    EXPECT_EQ(api.cols, cols);
    EXPECT_EQ(api.rows, rows);
    EXPECT_GT(api.panes[1].left, 0u);
    EXPECT_GT(api.panes[2].top, 0u);
    EXPECT_EQ(api.panes[0].state, "idle");
    EXPECT_EQ(api.panes[0].colour, "");
    EXPECT_EQ(api.panes[1].state, "waiting");
    EXPECT_EQ(api.panes[1].colour, "colour208");
    EXPECT_EQ(api.panes[2].state, "working");
    EXPECT_EQ(api.panes[2].colour, "working");

    // grid must yield the same windows that the board holds.
    auto g = attention::grid(*db);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(*g, b->windows);
}

// Without the workspaces table, names fall back to window names instead of failing the grid.
TEST_F(GridTmux, UnreadableRegistryStillDrawsTheMaps) {
    start_server();  // no migrations: the workspaces table is missing
    auto g = attention::grid(*db);
    ASSERT_TRUE(g) << g.error();
    ASSERT_EQ(g->size(), 2u);
    for (const auto& w : *g) EXPECT_EQ(w.name, w.window);
}

// With no server the board is empty rather than an error, but a missing tmux program fails both
// calls with one message. The override is reset before the asserts, so an early return cannot
// leave it set for later tests.
TEST_F(GridTmux, NoServerAndNoTmux) {
    migrate();
    auto b = attention::board(*db);
    ASSERT_TRUE(b) << b.error();
    EXPECT_TRUE(b->rows.empty());
    EXPECT_TRUE(b->windows.empty());

    tmux::set_program_override(state / "no-such-tmux");
    auto g = attention::grid(*db);
    b = attention::board(*db);
    tmux::set_program_override("");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "could not reach the quiltmark tmux server: No such file or directory (os error 2)");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), g.error());
}

// The board asks tmux once when the queue lists the same server; the answer
// must be the one the separate listings give, awkward names included.
TEST_F(GridTmux, OneListingAnswersAsTheSeparateListings) {
    migrate();
    save("w1", "api", "api-ws");
    start_server();
    // The directory name carries a bar and a newline, the window name a bar and a space, and
    // scratch gets an @name with a bar. Together they strain the field splitting of the joint
    // listing.
    std::string odd = state / "dir|with\nnewline";
    ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
    tmux_ok({"new-window", "-d", "-t", "=quiltmark:", "-n", "a|b c", "-c", odd, "sleep 600"});
    tmux_ok({"set-option", "-w", "-t", "=quiltmark:=scratch", "@name", "Scratch | notes"});
    auto panes = api_panes();
    std::string odd_pane = t.tmux({"list-panes", "-t", "=quiltmark:=a|b c", "-F", "#{pane_id}"});
    int64_t now = attention::queue::now_secs();
    test::write_file(state / ("progress/" + attention::queue::file_id(odd_pane) + ".json"),
                     "{\"ts\":" + std::to_string(now) + ",\"tool\":\"Read\"}\n");
    test::write_file(state / "queue", std::to_string(now - 10) + "\t" + panes[0] + "\tinput\n" +
                                          std::to_string(now - 20) + "\t" + panes[2] + "\tstop\n");
    test::write_file(state / ("asking/" + attention::queue::file_id(panes[0])), "Go on?\n");
    test::write_file(state / ("progress/" + attention::queue::file_id(panes[1]) + ".json"),
                     "{\"ts\":" + std::to_string(now) + ",\"tool\":\"Bash\"}\n");

    // Ages move with the clock between the two reads; everything else must match.
    auto answer = [&] {
        auto b = attention::board(*db);
        EXPECT_TRUE(b) << b.error();
        if (!b) return json::Json();
        for (auto& r : b->rows) r.age = 0;
        return attention::to_json(*b);
    };
    json::Json joint = answer();
    // Another path to the same tmux: no longer provably the same server, so asked separately.
    std::string other = state / "tmux";
    ASSERT_EQ(::symlink(host::tmux_program, other.c_str()), 0);
    t.env().set("QM_ATTENTION_TMUX", other);
    json::Json separate = answer();
    EXPECT_EQ(json::dump(joint), json::dump(separate));
    // There are four rows, from two queued panes plus two progress files. There are three windows:
    // api-ws, scratch and the awkwardly named one, which comes last.
    EXPECT_EQ(joint["rows"].size(), 4u);
    ASSERT_EQ(joint["windows"].size(), 3u) << json::dump(joint["windows"]);
    EXPECT_EQ(joint["windows"][2]["window"], "a|b c");
}

// The single-listing path reports a spawn failure with the same text as the separate listings. The
// override is cleared before asserting.
TEST_F(GridTmux, OneListingThatCannotStartFailsWithTheSameText) {
    migrate();
    std::string missing = state / "no-such-tmux";
    tmux::set_program_override(missing);
    t.env().set("QM_ATTENTION_TMUX", missing);
    auto b = attention::board(*db);
    tmux::set_program_override("");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "could not reach the quiltmark tmux server: No such file or directory (os error 2)");
}
