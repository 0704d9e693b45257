/*
 * Entry point: ignores SIGPIPE, then hands every argument after the program name to the verb
 * dispatcher.
 */
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "platform/terminal.hpp"
#include "tools/qm/cli.hpp"

int main(int argc, char** argv) {
    qm::proc::ignore_sigpipe();
    std::vector<std::string> args(argv + 1, argv + argc);
    return qm::tool::run(std::move(args), *qm::platform::host_terminal());
}
