// The texts that name a program, key or command of the user's desktop, each
// taken from the module that makes it: the macOS words on a Mac, the Linux
// words everywhere else; and the same words handed to the page.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/assets.hpp"
#include "core/attention/judge.hpp"
#include "core/base/host.hpp"
#include "core/base/json.hpp"
#include "core/install/apply.hpp"
#include "core/install/plan.hpp"
#include "core/install/views.hpp"
#include "core/tmux/pin.hpp"
#include "tests/support/recording_control.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::install;

namespace {

// The fix or the row text of the prerequisite row whose text starts with `start`.
const Check& row(const std::vector<Check>& rows, std::string_view start) {
    // When no row matches, a default-constructed static Check is returned, so callers get empty
    // text and the case fails by comparison; the static outlives every call, so the returned
    // reference stays valid.
    static const Check none{};
    // The prefix is matched against each row's what text, and the first row that matches wins.
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Check& c) { return c.what.starts_with(start); });
    return it == rows.end() ? none : *it;
}

// The warnings of a run whose one change is a companion build that fails.
std::string build_warning(const std::string& home, const std::string& app) {
    Services services;
    // The build service is replaced by one that always fails, so apply goes down its failure path
    // without any compiler being run.
    services.build = [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
        return fail("c++ failed: no compiler");
    };
    Manifest m;
    // The name handed to the build is the app name up to its first dot, e.g. QuiltmarkNotify.app
    // gives QuiltmarkNotify; the target is missing beforehand and marked Undo::Owned.
    auto got = apply({Change{home + "/" + app, op::Build{app.substr(0, app.find('.')), "/src"}, Entry::missing(), "b",
                             Undo::Owned}},
                     home, m, services);
    // A failing build is expected to come back as a warning, not an apply error; an error is
    // returned as text so the case comparison shows it.
    if (!got) return "apply failed: " + got.error().error;
    auto lines = printed(*got);
    // Exactly one printed line is expected; otherwise the count is returned so a mismatch shows
    // how many lines there were.
    return lines.size() == 1 ? lines[0] : "warnings: " + std::to_string(lines.size());
}

}  // namespace

// One table of cases, each holding the text actually produced and the expected macOS and Linux
// wording; host::is_macos picks which column must match.
TEST(HostWords, EachTextSaysTheHostsWords) {
    // The lookup lambda answers false for every name, so the checks see none of the tools as
    // present and the Notify component's rows are all built.
    PrereqFacts f{host::is_macos ? "macos" : "linux", "aarch64", [](std::string_view) { return false; }, true, false,
                  false};
    auto rows = prereq_checks(f, {Component::Notify});
    // A plan whose only change writes a terminal config file with Undo::Ghostty, so followups
    // offers the advice to reopen the terminal.
    Plan ghostty;
    ghostty.changes.push_back(Change{"/h/.config/ghostty/config", op::Write{"k\n", 0644}, Entry::missing(), "g",
                                     Undo::Ghostty});
    // The login rc the plan writes is the one named; a home-relative one as such.
    Plan rc;
    // A plan writing a login rc under /h, viewed below both with and without the home.
    rc.changes.push_back(Change{"/h/.profile", op::Write{"x\n", 0644}, Entry::missing(), "p", Undo::LoginRc});
    // Views built from empty inputs, searched by name for each option's explain text; an unknown
    // name gives an empty string.
    auto views = component_views({}, {});
    auto explain = [&](std::string_view name) {
        for (const auto& v : views)
            if (v.name == name) return v.explain;
        return std::string();
    };
    test::RecordingControl term;
    // With focus answering false, focus_terminal must fail, and its error text is one of the
    // cases.
    term.focus_answer = false;
    auto focus = tmux::focus_terminal(term);
    // A real temporary home, because the pill build warning includes the full target path while
    // the notify warning names only the app.
    test::TempDir home{"qmw"};

    struct Case {
        std::string where, got, macos, linux;
    };
    // The login rc advice names ~/.profile when the plan is viewed with home /h, but the literal
    // /h/.profile when followups is called without the home; the terminal row is looked up by a
    // different prefix on each host.
    const std::vector<Case> cases = {
        {"tmux fix", row(rows, "tmux").fix, "brew install tmux", "sudo apt install tmux"},
        {"fzf row", row(rows, "fzf").what,
         "fzf (the \u2318K palette; without it the key falls back to tmux's chooser)",
         "fzf (the Alt+K palette; without it the key falls back to tmux's chooser)"},
        {"fzf fix", row(rows, "fzf").fix, "brew install fzf", "sudo apt install fzf"},
        {"fd row", row(rows, "fd ").what, "fd (the \u2318\u21e7K file tree)", "fd (the Alt+Shift+F file tree)"},
        {"fd fix", row(rows, "fd ").fix, "brew install fd", "sudo apt install fd-find"},
        {"bat fix", row(rows, "bat").fix, "brew install bat", "sudo apt install bat"},
        {"compiler fix", row(rows, "c++").fix, "xcode-select --install",
         "sudo apt install g++ libgtk-3-dev libx11-xcb-dev libpulse-dev libsndfile1-dev libsqlite3-dev libsodium-dev"},
        {"terminal fix", row(rows, host::is_macos ? "Ghostty" : "a terminal").fix,
         "install it from https://ghostty.org/download", "sudo apt install xterm"},
        {"Ghostty follow-up", followups(ghostty).empty() ? "" : followups(ghostty).front(),
         "Quit Ghostty fully (\u2318Q) and reopen it, so it loads the new keybinds.",
         "If you use Ghostty, quit it fully and reopen it, so it loads the new keybinds."},
        {"login rc follow-up", plan_view(rc, "/h").followups.at(0),
         "Open a new terminal window, so ~/.local/bin is on your PATH.",
         "Log out and back in, or run `. ~/.profile` in an open shell, so ~/.local/bin is on your PATH."},
        {"login rc follow-up without the home", followups(rc).at(0),
         "Open a new terminal window, so ~/.local/bin is on your PATH.",
         "Log out and back in, or run `. /h/.profile` in an open shell, so ~/.local/bin is on your PATH."},
        {"snap option", explain("snap"), "Arranges your windows into desk layouts. Needs Rectangle.",
         "Arranges your windows into desk layouts. It needs Rectangle on a Mac and has no effect here."},
        {"tick option", explain("tick"),
         "Keeps reminders coming every minute even with no terminal open. macOS shows a Background Activity notice "
         "once.",
         "Keeps reminders coming every minute even with no terminal open. It runs as a systemd user timer."},
        {"notify build", build_warning(home.path(), "QuiltmarkNotify.app"),
         "warning  QuiltmarkNotify.app build failed (c++ failed: no compiler); banners fall back to the Script Editor "
         "icon. Needs: xcode-select --install",
         "warning  QuiltmarkNotify.app build failed (c++ failed: no compiler); banners fall back to the desktop's "
         "default icon. Needs: sudo apt install g++ libgtk-3-dev libx11-xcb-dev libpulse-dev libsndfile1-dev "
         "libsqlite3-dev libsodium-dev"},
        {"pill build", build_warning(home.path(), "QuiltmarkPill.app"),
         "warning  " + home.path() + "/QuiltmarkPill.app build failed (c++ failed: no compiler). Needs: xcode-select "
         "--install",
         "warning  " + home.path() + "/QuiltmarkPill.app build failed (c++ failed: no compiler). Needs: sudo apt "
         "install g++ libgtk-3-dev libx11-xcb-dev libpulse-dev libsndfile1-dev libsqlite3-dev libsodium-dev"},
        {"local question check", std::string(attention::judge::label(attention::judge::Backend::none)),
         "On this Mac only: nothing is sent anywhere", "On this computer only: nothing is sent anywhere"},
        {"no grid window", focus ? "" : focus.error(), "no \u25c6 quiltmark window found in Ghostty",
         "no \u25c6 quiltmark window found in the terminal"},
    };
    // The where label is streamed with each failure so the failing case is named.
    for (const auto& c : cases) EXPECT_EQ(c.got, host::is_macos ? c.macos : c.linux) << c.where;
}

// The page's texts take their words from the backend: a script served
// before the bundle that sets them, never a copy kept in the page.
TEST(HostWords, ThePageGetsTheBackendsWords) {
    // The host words are served as a script asset whose whole body assigns one frozen JSON object
    // to a global.
    auto asset = assets::find("/host.js");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->mime, "text/javascript; charset=utf-8");
    auto script = assets::bytes(*asset);
    ASSERT_TRUE(script);
    const std::string head = "globalThis.qmWords = Object.freeze(", tail = ");\n";
    ASSERT_TRUE(script->starts_with(head) && script->ends_with(tail)) << *script;
    // The JSON is cut out between head and tail: with a 35-byte head and a 3-byte tail, a 60-byte
    // script yields substr(35, 22).
    auto words = json::parse(script->substr(head.size(), script->size() - head.size() - tail.size()));
    ASSERT_TRUE(words) << words.error();
    // Both maps have the same five keys; only the values differ by host.
    json::Json want = host::is_macos
                          ? json::Json{{"terminal", "Ghostty"}, {"pin_window", "in the same Ghostty window"},
                                       {"mod", "\u2318"}, {"machine", "this Mac"}, {"install", "brew install"}}
                          : json::Json{{"terminal", "the terminal"}, {"pin_window", "in a terminal window of its own"},
                                       {"mod", "Ctrl+"}, {"machine", "this computer"}, {"install", "sudo apt install"}};
    EXPECT_EQ(*words, want);
    // The page check runs only when the UI bundle is built; without it only the script is checked.
    if (assets::ui_built()) {
        // The page loads it ahead of its own script.
        auto page = assets::bytes(*assets::find("/"));
        ASSERT_TRUE(page);
        // Both positions are byte offsets in the page; the host script tag must come before the
        // app script reference.
        auto words_at = page->find("<script src=\"host.js\"></script>"), app_at = page->find("src=\"app.js\"");
        ASSERT_NE(words_at, std::string::npos);
        EXPECT_LT(words_at, app_at);
    }
}
