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

namespace qm {

struct LaunchSpec {
    std::string session;  // the tmux window name
    std::string name;     // the display name
    std::vector<PaneSpec> panes;
    std::optional<std::string> cwd;
    bool focus = false;  // bring the window forward when a terminal already shows the session
    Layout layout;
};

// One window's display name, as the user interface asks for it.
struct NameEntry {
    std::string session;
    std::string name;

    friend bool operator==(const NameEntry&, const NameEntry&) = default;

    static Result<NameEntry> from_json(const json::Json& v) {
        auto f = json::record_fields(v, "NameEntry", {"session", "name"}, 2);
        if (!f) return fail(f.error());
        NameEntry e;
        std::string* dst[] = {&e.session, &e.name};
        for (size_t i : json::field_order(v, *f)) {
            auto s = json::read_string(*(*f)[i]);
            if (!s) return fail(s.error());
            *dst[i] = std::move(*s);
        }
        if (!(*f)[0]) return fail(json::missing_field("session"));
        if (!(*f)[1]) return fail(json::missing_field("name"));
        return e;
    }
};

inline json::Json to_json(const NameEntry& e) {
    json::Json j = json::Json::object();
    j["session"] = e.session;
    j["name"] = e.name;
    return j;
}

}  // namespace qm
