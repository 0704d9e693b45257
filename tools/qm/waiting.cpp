/*
 * Takes the attention queue's rows as sorted at the current time and keeps that order, pairing
 * each with its pane info to add window, folder and question.
 */
#include "tools/qm/waiting.hpp"

#include <algorithm>

#include "core/attention/queue.hpp"

namespace qm::tool {

std::vector<WaitingPane> waiting() {
    std::vector<WaitingPane> out;
    int64_t now = attention::queue::now_secs();
    auto rows = attention::queue::sorted(now);
    if (rows.empty()) return out;
    auto infos = attention::queue::read_pane_infos();
    for (auto& row : rows) {
        auto info = std::find_if(infos.begin(), infos.end(), [&](const attention::queue::PaneInfo& p) { return p.pane == row.pane; });
        // A queued pane with no matching info is dropped silently.
        if (info == infos.end()) continue;
        out.push_back({row.pane, row.kind, row.ts, info->window, info->path, attention::queue::question(row.kind, row.pane)});
    }
    return out;
}

}  // namespace qm::tool
