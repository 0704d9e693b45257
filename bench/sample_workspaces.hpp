#pragma once
// Saved workspaces of the shapes users keep (1 to 3 rows of 2, mixed agents,
// layouts and folders), for the benchmarks that list or encode many of them.
#include <string>
#include <vector>

#include "core/state/registry.hpp"

namespace qm::bench {

inline std::vector<state::Workspace> sample_workspaces(int count) {
    const char* agents[] = {"claude", "codex", "gemini", "bash"};
    std::vector<state::Workspace> out;
    for (int i = 0; i < count; ++i) {
        state::Workspace w;
        w.id = "ws-" + std::to_string(i);
        w.name = "Project number " + std::to_string(i);
        w.session = "proj-" + std::to_string(i);
        w.rows = 1 + i % 3;
        w.cols = 2;
        w.layout = static_cast<state::Layout::Kind>(i % 3);
        if (i % 2) w.cwd = "/Users/someone/code/project-" + std::to_string(i);
        w.preflight = i % 5 != 0;
        for (int p = 0; p < w.rows * w.cols; ++p) w.panes.push_back(state::PaneConfig{agents[(i + p) % 4]});
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace qm::bench
