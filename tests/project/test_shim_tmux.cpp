// labels: tmux
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base/process.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

const std::string shim_program = std::string(QM_BUNDLE_DIR) + "/Contents/Resources/qm-tmux";

// A session with two panes; the second (made by the split) is the current one,
// the first plays the agent pane that calls tmux.
class ShimTmux : public ::testing::Test {
protected:
    void SetUp() override {
        t.env().unset("QM_TMUX_SHIM_REAL");
        int code = 0;
        t.tmux({"new-session", "-d", "-s", "main", "-x", "120", "-y", "40"}, &code);
        ASSERT_EQ(code, 0);
        caller = t.tmux({"display", "-p", "-t", "main", "#{pane_id}"});
        current = t.tmux({"split-window", "-t", "main", "-P", "-F", "#{pane_id}"}, &code);
        ASSERT_EQ(code, 0);
        ASSERT_NE(caller, current);
        // What tmux puts in every pane's environment.
        tmux_value = t.tmux({"display", "-p", "-t", caller, "#{socket_path},#{pid},#{session_id}"});
    }

    // Runs the shim as the caller pane's program would, with no terminal
    // (agent tools run tmux from pipes, so tmux cannot find the pane by its tty).
    proc::Output shim(const std::vector<std::string>& args) {
        auto c = proc::cmd(shim_program, args);
        c.env.emplace_back("TMUX", tmux_value);
        c.env.emplace_back("TMUX_PANE", caller);
        auto r = proc::run(c);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : proc::Output{};
    }

    std::string active_pane() {
        return t.tmux({"display", "-p", "-t", "main", "#{pane_id}"});
    }

    test::TmuxEnv t;
    std::string caller, current, tmux_value;
};

}  // namespace

TEST_F(ShimTmux, TargetlessDisplayAndSetActOnTheCallingPane) {
    auto out = shim({"display", "-p", "#{pane_id}"});
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(out.out, caller + "\n");

    out = shim({"set", "-p", "@qm_probe", "here"});
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(t.tmux({"show", "-p", "-v", "-t", caller, "@qm_probe"}), "here");
    EXPECT_EQ(t.tmux({"show", "-p", "-v", "-t", current, "@qm_probe"}), "");
    EXPECT_EQ(active_pane(), current);
}

TEST_F(ShimTmux, OnlyTheFirstCommandOfAListGetsTheTarget) {
    // The keys go to the calling pane; the second command keeps its own target.
    auto out = shim({"send-keys", "-l", "qm-marker-text", ";", "select-pane", "-t", caller});
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(active_pane(), caller);

    EXPECT_TRUE(test::eventually(
        [&] { return t.tmux({"capture-pane", "-p", "-t", caller}).find("qm-marker-text") != std::string::npos; }));
    EXPECT_EQ(t.tmux({"capture-pane", "-p", "-t", current}).find("qm-marker-text"), std::string::npos);
}

TEST_F(ShimTmux, KillPaneKillsTheCallerNotTheCurrentPane) {
    auto out = shim({"kill-pane"});
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(t.tmux({"list-panes", "-a", "-F", "#{pane_id}"}), current);
}

TEST_F(ShimTmux, DefaultRealProgramAndExplicitTargetsPassThrough) {
    // Outside a pane nothing changes: the real tmux answers for itself.
    auto c = proc::cmd(shim_program, {"-V"});
    auto r = proc::run(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0);
    EXPECT_TRUE(r->out.starts_with("tmux ")) << r->out;

    auto out = shim({"display", "-p", "-t", current, "#{pane_id}"});
    EXPECT_EQ(out.out, current + "\n");
    out = shim({"-L", "quiltmark", "display", "-p", "#{pane_id}"});
    EXPECT_EQ(out.out, caller + "\n");
}
