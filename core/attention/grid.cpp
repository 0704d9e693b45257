/*
 * Builds the board, which is the waiting list plus one map per tmux window, each pane a rectangle
 * marked working, waiting or idle from its waiting row. board first tries joint_listings, one
 * list-panes call whose output split_joint rebuilds into the queue's two listings and the map
 * listing. It falls back to list() and grid_from's own listing when that call is not the same
 * question or does not split back. grid_parse turns a map listing into windows, each sized to its
 * panes' furthest right and bottom edges. name_map reads workspace names from the registry, on
 * another thread in board.
 */
#include "core/attention/grid.hpp"

#include <algorithm>
#include <future>
#include <optional>

#include "core/attention/queue.hpp"
#include "core/base/host.hpp"
#include "core/state/registry.hpp"
#include "core/base/text.hpp"
#include "core/tmux/tmux.hpp"

namespace qm::attention {

namespace {

using json::Json;

// Gives the far edge of a pane, capped at UINT32_MAX instead of wrapping. Start 4294967290 plus
// size 10 gives UINT32_MAX, not 4.
uint32_t edge(uint32_t start, uint32_t size) {
    uint32_t out = 0;
    return __builtin_add_overflow(start, size, &out) ? UINT32_MAX : out;
}

// If the registry lists a session twice, the later name wins through insert_or_assign. A registry
// failure leaves the map empty.
std::unordered_map<std::string, std::string> name_map(state::DbPool& db) {
    std::unordered_map<std::string, std::string> names;
    // The maps are still worth drawing without the names.
    auto list = state::registry::list(db);
    if (!list) return names;
    for (auto& w : *list) names.insert_or_assign(std::move(w.session), std::move(w.name));
    return names;
}

// The board's three listings (the queue's pane infos and live panes, the
// maps' panes) rebuilt from one listing that carries every field once: each
// tmux client start costs more than the listing, and the panes' current
// command, read twice otherwise, is the dearest field. The unit and record
// separators do not occur in tmux's values; a record that does not split into
// exactly its fields sends the caller back to the separate listings.
constexpr char field_sep = '\x1f';
// tmux ends each formatted line with a newline after the format's own \x1e, so a record ends with
// both bytes.
constexpr std::string_view record_end = "\x1e\n";
// The ten fields are the ten #{...} items of joint_format, in order.
constexpr size_t joint_fields = 10;
constexpr std::string_view joint_format =
    "#{pane_id}\x1f#{pane_current_path}\x1f#{?@name,#{@name},#W}\x1f#{pane_current_command}\x1f#{pane_left}"
    "\x1f#{pane_top}\x1f#{pane_width}\x1f#{pane_height}\x1f#{window_name}\x1f#{session_name}\x1e";
struct Listings {
    std::string infos, panes, grid;
};

// Works record by record. Output whose last record lacks record_end rejects the whole listing.
std::optional<Listings> split_joint(std::string_view out) {
    Listings l;
    while (!out.empty()) {
        size_t end = out.find(record_end);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view rec = out.substr(0, end);
        out.remove_prefix(end + record_end.size());
        std::string_view f[joint_fields];
        size_t n = 0;
        for (;;) {
            size_t sep = rec.find(field_sep);
            // Checked before storing, so an eleventh field is refused before f[10] would be
            // written.
            if (n == joint_fields) return std::nullopt;
            f[n++] = rec.substr(0, sep);
            if (sep == std::string_view::npos) break;
            rec.remove_prefix(sep + 1);
        }
        // Nine separators give exactly ten fields. Eight give n=9, which is refused too.
        if (n != joint_fields) return std::nullopt;
        auto add = [](std::string& to, std::initializer_list<std::string_view> parts, char sep) {
            bool first = true;
            for (auto p : parts) {
                if (!first) to += sep;
                first = false;
                to += p;
            }
            to += '\n';
        };
        // The same lines queue::infos_format, queue::panes_format and grid_format print.
        add(l.infos, {f[0], f[1], f[2]}, '|');
        add(l.panes, {f[0], f[3]}, ' ');
        // Panes of the pin session stay in the queue's two listings but are kept out of the map
        // listing.
        if (f[9] != tmux::pin_session) add(l.grid, {f[0], f[4], f[5], f[6], f[7], f[3], f[8]}, '|');
    }
    return l;
}

// None when the queue's listings go to another program or server than the
// maps' (then they are not the same question), or when the output does not
// split back.
std::optional<Result<Listings>> joint_listings() {
    proc::Cmd c = tmux::tmux_cmd({"list-panes", "-a", "-F", std::string(joint_format)});
    // The joint listing only answers the queue's question when the queue would ask the same tmux
    // program on the same socket.
    if (c.program != queue::tmux_program() || queue::tmux_socket() != host::tmux_socket) return std::nullopt;
    c.input = proc::Input::null;
    auto r = proc::run(c);
    if (!r) return r.error();
    // No server: every listing would have been empty.
    if (!r->ok()) {
        // A failing tmux with no output counts as no server, and every listing is empty. A failure
        // that printed something falls back to the separate listings.
        if (r->out.empty()) return Result<Listings>(Listings{});
        return std::nullopt;
    }
    auto l = split_joint(r->out);
    if (!l) return std::nullopt;
    return Result<Listings>(std::move(*l));
}

}  // namespace

Json to_json(const GridPane& v) {
    Json out = Json::object();
    out["pane"] = v.pane;
    out["left"] = v.left;
    out["top"] = v.top;
    out["width"] = v.width;
    out["height"] = v.height;
    out["cmd"] = v.cmd;
    out["state"] = v.state;
    out["colour"] = v.colour;
    return out;
}

Json to_json(const GridWindow& v) {
    Json panes = Json::array();
    for (const auto& p : v.panes) panes.push_back(to_json(p));
    Json out = Json::object();
    out["window"] = v.window;
    out["name"] = v.name;
    out["cols"] = v.cols;
    out["rows"] = v.rows;
    out["panes"] = std::move(panes);
    return out;
}

Json to_json(const std::vector<GridWindow>& v) {
    Json out = Json::array();
    for (const auto& w : v) out.push_back(to_json(w));
    return out;
}

Json to_json(const Board& v) {
    Json out = Json::object();
    out["rows"] = to_json(v.rows);
    out["windows"] = to_json(v.windows);
    return out;
}

// Only the first six '|' split a line, so a window name that holds '|' stays whole.
std::vector<GridWindow> grid_parse(std::string_view listing,
                                   const std::unordered_map<std::string, std::string>& names,
                                   const std::vector<Waiting>& rows) {
    std::vector<GridWindow> windows;
    for (const auto& line : split_lines(lossy_utf8(listing))) {
        std::string_view parts[7];
        size_t n = 0, start = 0;
        while (n < 6) {
            size_t bar = line.find('|', start);
            if (bar == std::string::npos) break;
            parts[n++] = std::string_view(line).substr(start, bar - start);
            start = bar + 1;
        }
        // Lines with fewer than six bars are skipped, as is the idle window below.
        if (n < 6) continue;
        parts[6] = std::string_view(line).substr(start);  // the window name keeps any further "|"
        if (parts[6] == tmux::idle_window) continue;

        GridPane pane;
        pane.pane = parts[0];
        // A number that does not parse becomes 0 instead of dropping the pane.
        pane.left = parse_int<uint32_t>(parts[1]).value_or(0);
        pane.top = parse_int<uint32_t>(parts[2]).value_or(0);
        pane.width = parse_int<uint32_t>(parts[3]).value_or(0);
        pane.height = parse_int<uint32_t>(parts[4]).value_or(0);
        pane.cmd = parts[5];
        pane.state = "idle";
        // The first waiting row for the pane decides. Kind "working" gives working, any other kind
        // gives waiting, and a pane with no row stays idle with no colour.
        for (const auto& r : rows) {
            if (r.pane != pane.pane) continue;
            pane.state = r.kind == "working" ? "working" : "waiting";
            pane.colour = r.colour;
            break;
        }
        uint32_t right = edge(pane.left, pane.width), bottom = edge(pane.top, pane.height);

        // Windows keep the order in which they first appear. Panes %1 at (0,0) 80x24 and %2 at
        // (81,0) 40x24 in one window give 121 cols and 24 rows.
        GridWindow* win = nullptr;
        for (auto& w : windows)
            if (w.window == parts[6]) {
                win = &w;
                break;
            }
        if (win) {
            win->cols = std::max(win->cols, right);
            win->rows = std::max(win->rows, bottom);
            win->panes.push_back(std::move(pane));
        } else {
            GridWindow w;
            w.window = parts[6];
            auto it = names.find(w.window);
            // The window name is the lookup key, and the window's own name is used when the map
            // has none.
            w.name = it != names.end() ? it->second : w.window;
            w.cols = right;
            w.rows = bottom;
            w.panes.push_back(std::move(pane));
            windows.push_back(std::move(w));
        }
    }
    return windows;
}

Result<std::vector<GridWindow>> grid_from(state::DbPool& db, const std::vector<Waiting>& rows) {
    auto names = name_map(db);
    auto r = proc::run(tmux::tmux_cmd(
        {"list-panes", "-a", "-f", std::string(grid_filter), "-F", std::string(grid_format)}));
    // Only a tmux that cannot be started is an error. A tmux that runs but fails, with no server,
    // gives no windows.
    if (!r) return r.context("could not reach the quiltmark tmux server: ");
    if (!r->ok()) return std::vector<GridWindow>{};
    return grid_parse(r->out, names, rows);
}

Result<Board> board(state::DbPool& db) {
    // The names come from the database while tmux answers.
    auto names = std::async(std::launch::async, [&db] { return name_map(db); });
    if (auto joint = joint_listings()) {
        // l is null when tmux could not be started. The rows are still read from empty text first,
        // so a queue shape error is reported before the tmux error.
        const Listings* l = *joint ? &**joint : nullptr;
        auto rows = list_from_text(l ? queue::list_from(l->infos, l->panes) : queue::list_from("", ""));
        if (!rows) return rows.error();
        if (!l) return joint->context("could not reach the quiltmark tmux server: ");
        auto windows = grid_parse(l->grid, names.get(), *rows);
        return Board{std::move(*rows), std::move(windows)};
    }
    // This is the fallback when there is no joint listing: two separate tmux questions, with the
    // names read after them.
    auto rows = list();
    if (!rows) return rows.error();
    auto windows = grid_from(db, *rows);
    if (!windows) return windows.error();
    return Board{std::move(*rows), std::move(*windows)};
}

Result<std::vector<GridWindow>> grid(state::DbPool& db) {
    auto rows = list();
    return grid_from(db, rows ? *rows : std::vector<Waiting>{});
}

}  // namespace qm::attention
