/*
 * Reads and writes the attention state directory that the attention queue code locates, and keeps
 * its event log short. Writers hold Lock, read the whole log with read_log, cut it with compact
 * and write it back whole with write. release removes a pane's question and unsent files, and
 * appends a release event only while the pane still stands in the log. Owed records are one JSON
 * file per pane, read singly or all together sorted by time. Paths inside a linked folder are
 * refused by write and remove, and read as missing.
 */
#include "tools/qm/store.hpp"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <cerrno>
#include <dirent.h>
#include <map>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/attention/queue.hpp"
#include "core/base/text.hpp"

namespace qm::tool::store {

std::string dir() { return attention::queue::state_dir(); }

std::string path(std::string_view rel) { return files::join(dir(), rel); }

std::string pane_key(std::string_view pane) { return attention::queue::file_id(pane); }

int64_t now() { return attention::queue::now_secs(); }

// Creates the directory, then waits up to the configured time for the lock; a negative or
// unparsable QM_LOCK_WAIT_MS keeps the default. Timing out is an error stating that nothing was
// changed.
Result<Lock> Lock::take() {
    std::string d = dir();
    if (auto s = files::create_dirs(d); !s) return s.error();
    std::string p = files::join(d, lock_name);
    int64_t wait_ms = default_lock_wait_ms;
    if (auto v = env_nonempty("QM_LOCK_WAIT_MS"))
        if (auto n = parse_int<int64_t>(*v); n && *n >= 0) wait_ms = *n;
    auto lock = files::Lock::take(p, std::chrono::milliseconds(wait_ms));
    if (!lock) return lock.context(p + ": ");
    if (!lock->held)
        return fail("the attention state is locked by another process (waited " + std::to_string(wait_ms) +
                    " ms for " + p + "); nothing was changed");
    return Lock(std::move(lock->fd));
}

std::optional<std::string> read(std::string_view rel) {
    if (attention::queue::in_linked_folder(rel)) return std::nullopt;
    auto r = files::read_optional(path(rel), false);
    // An empty file reads as none, the same as a missing one.
    if (!r || r->empty()) return std::nullopt;
    return r;
}

Result<std::string> read_log() {
    std::string p = path(log_name);
    auto r = files::read_file(p, false);
    if (r) return std::move(*r);
    struct stat st {};
    // Only a path that does not exist counts as an empty log. lstat checks the path itself, so a
    // dangling link is reported as an error rather than taken as missing.
    if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) return std::string();
    return r.context("cannot read the attention queue, so it was left as it was: ");
}

namespace {
Status refuse_linked_folder(std::string_view rel) {
    if (attention::queue::in_linked_folder(rel))
        return fail(path(files::parent(rel)) + " is a symbolic link; not followed");
    return {};
}
}  // namespace

Status write(std::string_view rel, std::string_view bytes) {
    if (auto s = refuse_linked_folder(rel); !s) return s;
    std::string p = path(rel);
    if (auto s = files::create_dirs(files::parent(p)); !s) return s;
    // Mode 0600 leaves the file readable and writable by its owner only.
    return files::write_atomic(p, bytes, 0600);
}

Status remove(std::string_view rel) {
    if (auto s = refuse_linked_folder(rel); !s) return s;
    std::string p = path(rel);
    // A file that is already gone counts as removed.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(p + ": " + os_error(errno));
    return {};
}

// Derived rows are scanned in order, and the first row for the pane gives its kind.
std::optional<std::string> standing(std::string_view log, std::string_view pane) {
    for (auto& row : attention::queue::derive(log))
        if (row.pane == pane) return row.kind;
    return std::nullopt;
}

std::string compact(std::string_view log) {
    // Per pane, only what the fold reads: its first line since the last
    // release (the time stamp) and the first line of its most urgent event.
    auto lines = raw_lines(log);
    struct Keep {
        size_t first = 0, best = 0;
        std::string_view event;
    };
    std::map<std::string_view, Keep> keep;
    // A single pass: a release drops the pane's entry, so its next line starts a new one;
    // otherwise the first line seen fixes first, and a line with a lower priority number replaces
    // best.
    for (size_t i = 0; i < lines.size(); ++i) {
        auto l = attention::queue::log_line(lines[i]);
        if (!l) continue;
        if (l->event == ev_release) {
            keep.erase(l->pane);
            continue;
        }
        // try_emplace keeps an existing entry, so first never moves; on equal priority, the
        // earlier line stays as best.
        auto [it, fresh] = keep.try_emplace(l->pane, Keep{i, i, l->event});
        if (!fresh && attention::queue::priority(l->event) < attention::queue::priority(it->second.event)) {
            it->second.best = i;
            it->second.event = l->event;
        }
    }
    std::vector<bool> kept(lines.size(), false);
    for (const auto& [pane, k] : keep) kept[k.first] = kept[k.best] = true;
    std::string out;
    // Kept lines stay in their original order; release lines and lines that do not parse are never
    // kept.
    for (size_t i = 0; i < lines.size(); ++i)
        if (kept[i]) {
            out.append(lines[i]);
            out += '\n';
        }
    return out;
}

Status append(std::string_view pane, std::string_view event, int64_t ts) {
    auto old = read_log();
    if (!old) return old.error();
    // Compacting on every append stops the log from keeping lines the fold no longer reads.
    std::string log = compact(*old);
    log += std::to_string(ts);
    log += '\t';
    log += pane;
    log += '\t';
    log += event;
    log += '\n';
    return write(log_name, log);
}

Status release(std::string_view pane, int64_t ts) {
    std::string key = pane_key(pane);
    if (auto s = remove("asking/" + key); !s) return s;
    if (auto s = remove("unsent/" + key); !s) return s;
    auto log = read_log();
    if (!log) return log.error();
    // A pane with no standing entry gets no release line, so releasing it twice writes nothing
    // more to the log.
    if (!standing(*log, pane)) return {};
    return append(pane, ev_release, ts);
}

json::Json owed_to_json(const OwedEntry& e) {
    json::Json j = json::Json::object();
    j["pane"] = json::text(e.pane);
    j["kind"] = json::text(e.kind);
    j["since"] = e.since;
    j["window"] = json::text(e.window);
    j["cwd"] = json::text(e.cwd);
    j["message"] = json::text(e.message);
    j["verdict"] = json::text(e.verdict);
    j["why"] = json::text(e.why);
    return j;
}

std::optional<OwedEntry> owed_from_json(const json::Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto str = [&](const char* k) -> std::string {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    OwedEntry e;
    e.pane = str("pane");
    e.kind = str("kind");
    // since stays 0 unless the record holds it as an integer.
    if (auto it = j.find("since"); it != j.end() && it->is_number_integer()) e.since = it->get<int64_t>();
    e.window = str("window");
    e.cwd = str("cwd");
    e.message = str("message");
    e.verdict = str("verdict");
    e.why = str("why");
    // A record without a pane is treated as no record.
    if (e.pane.empty()) return std::nullopt;
    return e;
}

std::optional<OwedEntry> read_owed(std::string_view pane) {
    auto text = read("owed/" + pane_key(pane) + ".json");
    if (!text) return std::nullopt;
    auto j = json::parse(*text);
    if (!j) return std::nullopt;
    return owed_from_json(*j);
}

std::vector<OwedEntry> all_owed() {
    std::vector<OwedEntry> out;
    std::string d = path("owed");
    DIR* dp = ::opendir(d.c_str());
    if (!dp) return out;
    while (auto* ent = ::readdir(dp)) {
        std::string name = ent->d_name;
        // Requires some name before ".json" and skips hidden files; unreadable or malformed files
        // are skipped silently.
        if (name.size() < 6 || name[0] == '.' || !name.ends_with(".json")) continue;
        auto text = files::read_optional(files::join(d, name), false);
        if (!text) continue;
        auto j = json::parse(*text);
        if (!j) continue;
        if (auto e = owed_from_json(*j)) out.push_back(std::move(*e));
    }
    ::closedir(dp);
    // Oldest first; records with equal times are ordered by pane id compared as text.
    std::sort(out.begin(), out.end(), [](const OwedEntry& a, const OwedEntry& b) {
        return a.since != b.since ? a.since < b.since : a.pane < b.pane;
    });
    return out;
}

Status write_owed(const OwedEntry& e) {
    return write("owed/" + pane_key(e.pane) + ".json", json::dump(owed_to_json(e)) + "\n");
}

}  // namespace qm::tool::store
