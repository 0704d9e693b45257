#pragma once
// The qm command line: one table of verbs (words, usage, argument reader,
// handler); `qm --help` prints it and `qm completions zsh|bash|fish` is built from it.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/tmux/terminal.hpp"
#include "tools/qm/args.hpp"

namespace qm::tool {

struct Flag {
    std::string_view name;
    bool takes_value = false;
};

using Handler = Status (*)(const Args&);

struct Verb {
    std::string_view words;   // "attention door owed"
    std::string_view usage;   // what follows the words in the usage line
    std::string_view about;
    std::vector<Flag> flags;
    size_t min_pos = 0;
    size_t max_pos = 0;
    Handler run = nullptr;
    std::vector<std::string_view> choices;  // the words the first argument may be; empty: any
};

const std::vector<Verb>& verbs();

// Reads the arguments after a verb's words; the error is the one-line reason.
Result<Args> read_args(const Verb& verb, std::span<const std::string> rest);

// The whole command line (argv without the program name); answers the exit
// code. The verbs drive the terminal through `terminal`.
int run(std::vector<std::string> argv, tmux::terminal::Control& terminal);

std::string help_text();
std::string zsh_completion();
std::string bash_completion();
std::string fish_completion();

}  // namespace qm::tool
