/*
 * decide takes tmux's arguments with the TMUX and TMUX_PANE values and answers nothing, meaning
 * pass the arguments through. Or it answers the same words with "-t" and the pane inserted right
 * after the first command word. Rewriting needs both values present and a command from a table of
 * pane and window commands and their short aliases. That first command must carry no target, and a
 * -L socket name must match the one in TMUX. Words are carried byte for byte.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/project/shim.hpp"

using namespace qm;

namespace {

using Words = std::vector<std::string>;

// Words written plainly, split on blanks; "<empty>" stands for an empty word.
Words words(const std::string& line) {
    // Splits on whitespace, and the marker "<empty>" becomes an empty word, which blank-splitting
    // could not otherwise produce.
    Words out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w == "<empty>" ? std::string() : w);
    return out;
}

// A TMUX value whose socket name, the last path part before the first comma, matches the -L name
// the cases use.
const std::string in_pane = "/private/tmp/tmux-501/quiltmark,4242,0";

// An empty want means decide must answer nothing. The defaults put every case inside a pane unless
// it names its own TMUX and pane.
struct Case {
    std::string args;
    std::optional<std::string> want;  // none: passed through unchanged
    std::string tmux = in_pane;
    std::string pane = "%7";
};

}  // namespace

// A target counts whether "-t" stands alone, carries its value attached, or ends a cluster of
// flags, anywhere in the first command. Words after "--", long options, a lone "-", and words
// starting with a digit are not read as targets. Only the first command is checked, so a target
// after ";" does not count.
TEST(ShimDecide, RewritesOnlyTargetlessPaneCommandsOnOurSocket) {
    // Before the command, -L is compared with the socket name, attached or separate, and -S points
    // elsewhere and passes through. Separate values after -f, -c and -T also pass through, while
    // attached forms and a lone "-" are stepped over.
    const Case cases[] = {
        // Outside tmux, or nothing to act on.
        {"send-keys hi", std::nullopt, "", "%7"},
        {"send-keys hi", std::nullopt, in_pane, ""},
        {"", std::nullopt},
        {"-u -2", std::nullopt},
        // The plain case.
        {"display -p #{pane_id}", "display -t %7 -p #{pane_id}"},
        {"send-keys hi Enter ; select-pane -t %2", "send-keys -t %7 hi Enter ; select-pane -t %2"},
        {"kill-pane", "kill-pane -t %7"},
        {"set -p @x 1", "set -t %7 -p @x 1"},
        // Global flags.
        {"-L quiltmark send-keys hi", "-L quiltmark send-keys -t %7 hi"},
        {"-Lquiltmark send-keys hi", "-Lquiltmark send-keys -t %7 hi"},
        {"-L other send-keys hi", std::nullopt},
        {"-Lother send-keys hi", std::nullopt},
        {"-L", std::nullopt},
        {"-L quiltmark", std::nullopt},
        {"-S /tmp/x send-keys hi", std::nullopt},
        {"-S/tmp/x send-keys hi", std::nullopt},
        {"-f ~/.tmux.conf send-keys hi", std::nullopt},
        {"-c cmd", std::nullopt},
        {"-T 256 send-keys hi", std::nullopt},
        {"-u send-keys x", "-u send-keys -t %7 x"},
        {"-Tname -cx -fy - send-keys x", "-Tname -cx -fy - send-keys -t %7 x"},
        {"-2 <empty> send-keys", std::nullopt},  // the empty word is the (unknown) command
        // Commands outside the table pass through.
        {"new-window -n x", std::nullopt},
        {"list-windows", std::nullopt},
        {"attach", std::nullopt},
        {"Send-Keys hi", std::nullopt},
        // Short aliases are in the table.
        {"send hi", "send -t %7 hi"},
        {"showw -v", "showw -t %7 -v"},
        {"prevl", "prevl -t %7"},
        // An explicit target, in any spelling, wins.
        {"send-keys -t %3 hi", std::nullopt},
        {"send-keys -t%3 hi", std::nullopt},
        {"send-keys -lt", std::nullopt},
        {"display -Nt x", std::nullopt},
        {"send-keys -l hi -t %3", std::nullopt},
        // Words the target scan ignores.
        {"send-keys -- -t", "send-keys -t %7 -- -t"},
        {"send-keys hi ; send-keys -t %1 x", "send-keys -t %7 hi ; send-keys -t %1 x"},
        {"send-keys --target x", "send-keys -t %7 --target x"},
        {"send-keys - t", "send-keys -t %7 - t"},
        {"send-keys -1t", "send-keys -t %7 -1t"},
        {"send-keys -Xa", "send-keys -t %7 -Xa"},
        {"capture-pane -p", "capture-pane -t %7 -p"},
        // The socket name is the last path part before the first ",".
        {"display", "display -t %1", "sock,1,0", "%1"},
        {"-L sock display", "-L sock display -t %1", "sock,1,0", "%1"},
        {"-L quiltmark display", std::nullopt, "/tmp/quiltmark-x/other,1,0", "%1"},
        {"-L a display", "-L a display -t %1", "/x/a", "%1"},
    };
    for (const auto& c : cases) {
        std::optional<std::string> tmux, pane;
        // Assigning into the optionals makes even empty strings present values; the absent case is
        // tested separately.
        tmux = c.tmux;
        pane = c.pane;
        auto got = project::shim::decide(words(c.args), tmux, pane);
        if (!c.want) {
            EXPECT_FALSE(got) << c.args;
        } else {
            ASSERT_TRUE(got) << c.args;
            EXPECT_EQ(*got, words(*c.want)) << c.args;
        }
    }
}

// An absent TMUX or TMUX_PANE means nothing is rewritten.
TEST(ShimDecide, AbsentEnvironmentAndRawBytes) {
    EXPECT_FALSE(project::shim::decide(words("send-keys x"), std::nullopt, std::string("%1")));
    EXPECT_FALSE(project::shim::decide(words("send-keys x"), in_pane, std::nullopt));
    // Words that are not UTF-8 are carried byte for byte.
    Words args{"-L", "quiltmark", "send-keys", std::string("\xff\xfe", 2), ";", "x"};
    // -t goes right after send-keys, before the raw bytes, and the words after ";" are kept as
    // they were.
    auto got = project::shim::decide(args, in_pane, std::string("%9"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Words{"-L", "quiltmark", "send-keys", "-t", "%9", std::string("\xff\xfe", 2), ";", "x"}));
}

// Each listed name alone gets "-t %4" right after it, while every name in the second list passes
// through.
TEST(ShimDecide, EveryTableCommandIsTargeted) {
    const char* names[] = {
        "display-message", "display", "capture-pane", "capturep", "list-panes", "lsp", "send-keys", "send",
        "split-window", "splitw", "select-pane", "selectp", "kill-pane", "killp", "respawn-pane", "respawnp",
        "resize-pane", "resizep", "pipe-pane", "pipep", "clear-history", "clearhist", "last-pane", "lastp",
        "select-window", "selectw", "kill-window", "killw", "rename-window", "renamew", "respawn-window",
        "respawnw", "resize-window", "resizew", "rotate-window", "rotatew", "select-layout", "selectl",
        "next-layout", "nextl", "previous-layout", "prevl", "paste-buffer", "pasteb", "set-option", "set",
        "set-window-option", "setw", "show-options", "show", "show-window-options", "showw",
    };
    // The count check fails the test if a name is added to or dropped from the list without
    // updating the number.
    ASSERT_EQ(std::size(names), 52u);
    for (const char* n : names) {
        auto got = project::shim::decide({n}, in_pane, std::string("%4"));
        ASSERT_TRUE(got) << n;
        EXPECT_EQ(*got, (Words{n, "-t", "%4"}));
    }
    for (const char* n : {"new-session", "new-window", "neww", "list-sessions", "ls", "kill-server", "source-file",
                          "bind-key", "run-shell", "if-shell", "has-session", "choose-tree", "display-popup"})
        EXPECT_FALSE(project::shim::decide({n}, in_pane, std::string("%4"))) << n;
}
