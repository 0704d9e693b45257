// labels: tmux
// Commands that read the private tmux server.
#include <gtest/gtest.h>

#include <future>

#include "app/surface.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

surface::Answer call(const std::string& cmd, const std::string& args) {
    surface::Surface s;
    auto done = std::make_shared<std::promise<surface::Answer>>();
    auto fut = done->get_future();
    surface::Responder r(cmd, [done](surface::Answer a) { done->set_value(std::move(a)); });
    if (!surface::dispatch(s, cmd, *json::parse(args), r)) r.answer(fail(surface::not_found(cmd)));
    return fut.get();
}

}  // namespace

TEST(CommandsTmux, ListWindowsAndNothingPinned) {
    test::TmuxEnv tmux;
    tmux.tmux({"new-session", "-d", "-s", "quiltmark", "-n", "__idle__"});
    tmux.tmux({"new-window", "-d", "-t", "=quiltmark:", "-n", "qm-one"});
    tmux.tmux({"new-window", "-d", "-t", "=quiltmark:", "-n", "qm-two"});

    auto windows = call("list_windows", "{}");
    ASSERT_TRUE(windows) << windows.error();
    EXPECT_EQ(*windows, R"(["qm-one","qm-two"])");

    auto pin = call("pin_status", "{}");
    ASSERT_TRUE(pin) << pin.error();
    EXPECT_EQ(*pin, "null");
}
