#pragma once
// The waiting queue as the door verbs need it: panes that wait for the user,
// most urgent first, read by the core's queue (working panes are left out).
#include <cstdint>
#include <string>
#include <vector>

namespace qm::tool {

struct WaitingPane {
    std::string pane;
    std::string kind;
    int64_t since = 0;
    std::string window;
    std::string cwd;
    std::string asking;
};

std::vector<WaitingPane> waiting();

}  // namespace qm::tool
