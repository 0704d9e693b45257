#include "tools/qm/waiting.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "core/text.hpp"
#include "tools/qm/store.hpp"
#include "tools/qm/tmx.hpp"

namespace qm::tool {

namespace {

using Live = LivePane;

}  // namespace

std::vector<LivePane> live_panes() {
    std::vector<Live> out;
    auto r = tmux({"list-panes", "-a", "-F",
                   "#{pane_id}\t#{pane_current_command}\t#{pane_current_path}\t#{?@name,#{@name},#W}"});
    if (!r) return out;
    for (const auto& line : split_lines(*r)) {
        Live l;
        size_t a = line.find('\t');
        if (a == std::string::npos) continue;
        size_t b = line.find('\t', a + 1);
        size_t c = b == std::string::npos ? std::string::npos : line.find('\t', b + 1);
        if (c == std::string::npos) continue;
        l.pane = line.substr(0, a);
        l.command = line.substr(a + 1, b - a - 1);
        l.path = line.substr(b + 1, c - b - 1);
        l.window = line.substr(c + 1);
        out.push_back(std::move(l));
    }
    return out;
}

namespace {

bool is_shell(const std::string& cmd) {
    static const std::set<std::string> shells{"sh", "zsh", "bash", "fish", "tmux", "login"};
    return shells.count(cmd) > 0;
}

int64_t stamp_seconds(const std::string& ts) {
    double v = std::strtod(ts.c_str(), nullptr);
    if (v > 100000000000.0) v /= 1000.0;
    return static_cast<int64_t>(v);
}

}  // namespace

std::vector<WaitingPane> waiting() {
    std::vector<WaitingPane> out;
    auto log = store::read(store::log_name);
    if (!log) return out;
    std::map<std::string, std::pair<std::string, std::string>> rows;  // pane -> (first ts, kind)
    std::vector<std::string> order;
    for (const auto& line : split_lines(*log)) {
        auto t1 = line.find('\t');
        auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos) continue;
        std::string ts = line.substr(0, t1), pane = line.substr(t1 + 1, t2 - t1 - 1);
        std::string ev = line.substr(t2 + 1, line.find('\t', t2 + 1) - t2 - 1);
        if (ev == store::ev_release) {
            rows.erase(pane);
            continue;
        }
        auto it = rows.find(pane);
        if (it == rows.end()) rows.emplace(pane, std::make_pair(ts, ev));
        else if (store::priority(ev) < store::priority(it->second.second)) it->second.second = ev;
    }
    auto live = live_panes();
    int64_t now = store::now();
    for (auto& [pane, row] : rows) {
        auto l = std::find_if(live.begin(), live.end(), [&](const Live& x) { return x.pane == pane; });
        if (pane.empty() || l == live.end()) continue;
        WaitingPane w{pane, row.second, stamp_seconds(row.first), l->window, l->path, {}};
        if (w.since < now - 180 && is_shell(l->command)) continue;
        std::string key = store::pane_key(pane);
        if (w.kind == store::ev_input) {
            w.asking = store::read("asking/" + key).value_or("");
            while (!w.asking.empty() && w.asking.back() == '\n') w.asking.pop_back();
        } else if (w.kind == store::ev_unsent) {
            std::string text = store::read("unsent/" + key).value_or("");
            text = text.substr(0, text.find('\n'));
            auto a = text.find('\t');
            if (a == std::string::npos) w.asking = text;
            else if (auto b = text.find('\t', a + 1); b != std::string::npos)
                w.asking = text.substr(b + 1, text.find('\t', b + 1) - b - 1);
        }
        out.push_back(std::move(w));
    }
    std::stable_sort(out.begin(), out.end(), [](const WaitingPane& a, const WaitingPane& b) {
        int pa = store::priority(a.kind), pb = store::priority(b.kind);
        if (pa != pb) return pa < pb;
        if (a.since != b.since) return a.since < b.since;
        return a.pane < b.pane;
    });
    return out;
}

}  // namespace qm::tool
