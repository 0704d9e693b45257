#pragma once
// What launching a workspace window needs, and the display-name entries the
// user interface sends to keep window names in line with the registry.
#include <optional>
#include <string>
#include <vector>

#include "core/state/agents.hpp"
#include "core/base/json.hpp"
#include "core/state/layout.hpp"
#include "core/base/result.hpp"

namespace qm::state {

struct LaunchSpec {
    std::string session;  // the tmux window name
    std::string name;     // the display name
    std::vector<PaneSpec> panes;
    std::optional<std::string> cwd;
    bool focus = false;  // bring the window forward when a terminal already shows the session
    Layout layout;
    // The agent id of each pane as the record names it, beside `panes`; each
    // pane is marked with it and its place. Empty: the panes go unmarked.
    std::vector<std::string> agent_ids;
};

// One window's display name, as the user interface asks for it.
struct NameEntry {
    std::string session;
    std::string name;

    friend bool operator==(const NameEntry&, const NameEntry&) = default;

    static Result<NameEntry> from_json(const json::Json& v) {
        NameEntry e;
        json::Record r("NameEntry", 2);
        r.required("session", e.session, json::read_string).required("name", e.name, json::read_string);
        if (auto s = r.read(v); !s) return s.error();
        return e;
    }
};

inline json::Json to_json(const NameEntry& e) {
    json::Json j = json::Json::object();
    j["session"] = e.session;
    j["name"] = e.name;
    return j;
}

}  // namespace qm::state
