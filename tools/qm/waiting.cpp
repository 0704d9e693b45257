#include "tools/qm/waiting.hpp"

#include <algorithm>

#include "core/queue.hpp"

namespace qm::tool {

std::vector<LivePane> live_panes() {
    std::vector<LivePane> out;
    for (auto& p : queue::read_pane_infos()) out.push_back({p.pane, p.path, p.window});
    return out;
}

std::vector<WaitingPane> waiting() {
    std::vector<WaitingPane> out;
    int64_t now = queue::now_secs();
    auto rows = queue::sorted(now);
    if (rows.empty()) return out;
    auto infos = queue::read_pane_infos();
    for (auto& row : rows) {
        auto info = std::find_if(infos.begin(), infos.end(), [&](const queue::PaneInfo& p) { return p.pane == row.pane; });
        if (info == infos.end()) continue;
        WaitingPane w{row.pane, row.kind, row.ts, info->window, info->path, {}};
        std::string id = queue::file_id(row.pane);
        if (w.kind == "input") {
            w.asking = queue::state_file("asking/" + id).value_or("");
            while (!w.asking.empty() && w.asking.back() == '\n') w.asking.pop_back();
        } else if (w.kind == "unsent") {
            w.asking = queue::unsent_text(queue::state_file("unsent/" + id).value_or(""));
        }
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace qm::tool
