#pragma once
// What a verb is handed: its arguments, read by the table's spec for it, and
// the terminal control the program was given.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tmux/terminal.hpp"

namespace qm::tool {

// Arguments after a verb's words, read by the verb's spec.
struct Args {
    std::vector<std::string> pos;
    std::vector<std::pair<std::string, std::string>> opts;  // switch -> "" ; option -> value
    tmux::terminal::Control* terminal = nullptr;           // set by run() before a verb runs
    bool has(std::string_view name) const;
    std::optional<std::string> value(std::string_view name) const;
};

// All of standard input.
std::string read_stdin();

}  // namespace qm::tool
