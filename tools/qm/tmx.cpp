#include "tools/qm/tmx.hpp"

#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"

namespace qm::tool {

Result<std::string> tmux(const std::vector<std::string>& args) { return tmux::tmux_v(args); }

std::optional<std::string> tmux_format(const std::string& target, const std::string& format) {
    auto r = tmux({"display-message", "-p", "-t", target, format});
    if (!r) return std::nullopt;
    std::string out = *r;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

Status show_pane(const std::string& pane) {
    auto at = tmux_format(pane, "#{pane_id}\t#{session_name}\t#{window_id}");
    if (!at || !at->starts_with(pane + "\t")) return fail("no pane " + shown(pane));
    auto rest = std::string_view(*at).substr(pane.size() + 1);
    auto tab = rest.find('\t');
    // A pane alone names the most recently used session that holds its
    // window, which may be the pin session; that one always returns to the
    // pinned window, so the window is selected where the grid shows it (for
    // the pinned window the grid's hook turns back and points at the pin).
    std::string target = pane;
    if (tab != std::string_view::npos && rest.substr(0, tab) == tmux::pin_session)
        target = std::string(tmux::main_scope) + std::string(rest.substr(tab + 1));
    if (auto r = tmux({"select-window", "-t", target}); !r) return r.error();
    if (auto r = tmux({"select-pane", "-t", pane}); !r) return r.error();
    return {};
}

std::string pane_option(const std::string& pane, const std::string& name) {
    auto r = tmux({"show-options", "-p", "-q", "-v", "-t", pane, name});
    if (!r) return {};
    return std::string(trim(*r));
}

std::string window_option(const std::string& target, const std::string& name) {
    auto r = tmux({"show-options", "-w", "-q", "-v", "-t", target, name});
    if (!r) return {};
    return std::string(trim(*r));
}

std::optional<std::string> current_pane() {
    if (auto p = env_nonempty("TMUX_PANE"); p && valid_pane_id(*p)) return p;
    auto r = tmux({"display-message", "-p", "#{pane_id}"});
    if (!r) return std::nullopt;
    std::string id(trim(*r));
    if (!valid_pane_id(id)) return std::nullopt;
    return id;
}

bool valid_pane_id(const std::string& pane) {
    if (pane.size() < 2 || pane.size() > 12 || pane[0] != '%') return false;
    for (size_t i = 1; i < pane.size(); ++i)
        if (pane[i] < '0' || pane[i] > '9') return false;
    return true;
}

}  // namespace qm::tool
