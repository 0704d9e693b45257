#pragma once
// The one runner every outside program goes through (tmux, git, gh, osascript,
// launchctl, the qm tool, ...). No shell is involved unless running a shell
// command is the job; stdout and stderr are drained together so a chatty
// child never deadlocks against us.
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace qm::proc {

enum class Input { null, inherit, bytes };

struct Cmd {
    std::string program;             // a path, or a name looked up on PATH
    std::vector<std::string> args;   // arguments after the program name
    Input input = Input::null;
    std::string input_bytes;         // written to stdin when input == bytes
    // Environment overrides on top of the inherited environment; a nullopt
    // value removes the variable.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::string> cwd;
    bool inherit_output = false;     // stdout/stderr go to ours instead of being captured
    // Killed (SIGKILL) once this has passed; the output then says timed_out.
    std::optional<std::chrono::milliseconds> timeout;
};

struct Output {
    std::optional<int> code;         // exit code; none when a signal ended the child
    int signal = 0;                  // the signal that ended it, else 0
    std::string out;
    std::string err;
    // Set when the child stopped reading before all input bytes were written.
    std::optional<std::string> input_error;
    bool timed_out = false;
    bool ok() const { return code && *code == 0; }
};

// Runs the program to its end. The error is the OS text when it could not start.
Result<Output> run(const Cmd& cmd);

// Starts the program fully detached (double fork, new session, null stdio);
// nothing is left to reap. The error is the OS text when it could not start.
Status spawn_detached(const Cmd& cmd);

// Resolves a program name the way the runner does: a name with a slash as it
// is, else the first executable match on PATH (the given PATH, or ours).
std::optional<std::string> find_program(const std::string& name,
                                        const std::optional<std::string>& path = std::nullopt);

// Ignore SIGPIPE in this process; children still get default dispositions.
void ignore_sigpipe();

// Convenience: "tmux", {"a","b"} -> Cmd.
inline Cmd cmd(std::string program, std::vector<std::string> args) {
    Cmd c;
    c.program = std::move(program);
    c.args = std::move(args);
    return c;
}

}  // namespace qm::proc
