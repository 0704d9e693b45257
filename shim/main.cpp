// qm-tmux: stands in front of the real tmux; all the logic is in the core.
#include <string>
#include <vector>

#include "core/project/shim.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return qm::project::shim::exec(args);
}
