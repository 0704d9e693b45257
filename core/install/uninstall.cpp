#include "core/install/uninstall.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/install/apply.hpp"
#include "core/install/apps.hpp"
#include "core/install/edit_text.hpp"
#include "core/install/fingerprint.hpp"
#include "core/install/launchd.hpp"
#include "core/install/manifest.hpp"
#include "core/install/uninstall_plan.hpp"

namespace qm::install {

namespace {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

json::Json texts(const std::vector<std::string>& items) {
    json::Json a = json::Json::array();
    for (const auto& s : items) a.push_back(json::text(s));
    return a;
}

// A file's bytes as a step compares them with what planning read. The digest
// never leaves this run, so a keyed short hash does (a change meets the
// planned digest by a 2^-64 chance, and nobody outside knows the key to aim
// for one); a large rc is hashed twice per run, far faster than by SHA-256.
std::string bytes_digest(std::string_view bytes) {
    static const auto key = [] {
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
        // Idempotent and safe from any thread; a library that cannot start
        // leaves the key zero, which still tells a change apart.
        if (sodium_init() >= 0) crypto_shorthash_keygen(k.data());
        return k;
    }();
    std::array<unsigned char, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), key.data());
    return hex_lower(std::string_view(reinterpret_cast<const char*>(out.data()), out.size())) + ":" +
           std::to_string(bytes.size());
}

Seen seen_of(const Entry& e) {
    switch (e.kind) {
        case Entry::Kind::File: return {e.kind, e.mode, bytes_digest(e.bytes)};
        case Entry::Kind::Link: return {e.kind, 0, e.target};
        default: return {e.kind, 0, {}};
    }
}

// 0 when the path's folders keep to the home folder, links among them
// followed only while they do (a folder on the way that is not there leads
// nowhere else); EXDEV when they lead out of it; else why they could not be
// followed.
int reach(const std::string& home, const std::string& path) {
    files::Fd folder;
    int err = files::open_parent_beneath(home, path, folder);
    return err == ENOENT || err == ENOTDIR ? 0 : err;
}

// Syncs the open folder `at`, the one that holds `path`.
Status sync_at(int at, const std::string& path) {
    files::Fd fd(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.fd) != 0) return fail(files::parent(path) + ": " + os_error(errno));
    return {};
}

// What a run that leaves anything undone says besides its errors.
std::string kept_note(const std::string& home) {
    return "not every step was done: " + tilde(install::io::manifest_path(home), home) + " and " +
           tilde(install::io::backups_dir(home), home) + "/ stay, so the uninstall can be run again";
}

std::string unreached(const std::string& path, int err) {
    return err == EXDEV ? path + " is outside the home folder; left as is" : path + ": " + os_error(err);
}

}  // namespace

json::Json to_json(const UndoView& v) {
    json::Json j = json::Json::object();
    j["action"] = json::text(v.action);
    j["path"] = json::text(v.path);
    j["detail"] = json::text(v.detail);
    return j;
}

json::Json to_json(const UninstallPreview& v) {
    json::Json j = json::Json::object();
    j["installed"] = v.installed;
    json::Json steps = json::Json::array();
    for (const auto& s : v.steps) steps.push_back(to_json(s));
    j["steps"] = std::move(steps);
    j["error"] = v.error ? json::text(*v.error) : json::Json(nullptr);
    return j;
}

json::Json to_json(const UninstallOutcome& v) {
    json::Json j = json::Json::object();
    j["ok"] = v.ok;
    j["messages"] = to_json(v.messages);
    j["errors"] = texts(v.errors);
    return j;
}

Result<std::optional<Uninstall>> uninstall_ops(const std::string& home) {
    auto m = install::io::read_manifest(home);
    if (!m) return m.error();
    if (!*m) return std::optional<Uninstall>{};
    std::vector<std::string> unreadable;
    std::map<std::string, Seen> seen;
    // A read that fails is not an absent file: told apart here, or a
    // passing fault would make a step look done and its record be dropped.
    auto probe = [&](const std::string& path) {
        Entry e = install::io::read_entry(path);
        struct stat st{};
        if (e.kind == Entry::Kind::Other && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            auto bytes = files::read_file(path, false);
            if (bytes) e = Entry::file(std::move(*bytes), static_cast<uint32_t>(st.st_mode & 07777));
            else unreadable.push_back(bytes.error());
        }
        seen.insert_or_assign(path, seen_of(e));
        return e;
    };
    // Nor is a way that cannot be followed one that leads nowhere.
    auto way = [&](const std::string& path) {
        int err = reach(home, path);
        if (err && err != EXDEV) unreadable.push_back(unreached(path, err));
        return err;
    };
    std::string backups = install::io::backups_dir(home);
    auto read_backup = [&](const std::string& name) -> std::optional<std::string> {
        // A backup name comes from the manifest: it may only name a file in
        // the backup folder.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
        std::string path = backups + "/" + name;
        auto bytes = files::read_file(path, false);
        if (bytes) return std::move(*bytes);
        if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) unreadable.push_back(bytes.error());
        return std::nullopt;
    };
    auto steps = plan_uninstall(**m, home, probe, read_backup, way);
    return std::optional<Uninstall>(
        Uninstall{std::move(**m), std::move(steps), std::move(unreadable), std::move(seen)});
}

UndoView undo_view(const UndoOp& op, const std::string& home) {
    auto t = [&](const std::string& p) { return tilde(p, home); };
    return std::visit(overloaded{
                          [&](const undo_op::Bootout& o) { return UndoView{"bootout", t(o.path), o.label}; },
                          [&](const undo_op::Remove& o) { return UndoView{"remove", t(o.path), ""}; },
                          [&](const undo_op::RemoveDir& o) { return UndoView{"remove", t(o.path) + "/", ""}; },
                          [&](const undo_op::Restore& o) { return UndoView{"restore", t(o.path), o.why}; },
                          [&](const undo_op::Relink& o) { return UndoView{"relink", t(o.path), o.target}; },
                          [&](const undo_op::Rmdir& o) { return UndoView{"rmdir", t(o.path), "if empty"}; },
                          [&](const undo_op::Note& o) { return UndoView{"note", "", o.text}; },
                      },
                      op);
}

UninstallPreview uninstall_preview(const std::string& home) {
    UninstallPreview p;
    auto ops = uninstall_ops(home);
    if (!ops) {
        p.installed = true;
        p.error = ops.error();
        return p;
    }
    if (!*ops) return p;
    p.installed = true;
    if (!(*ops)->unreadable.empty()) {
        std::string joined;
        for (const auto& e : (*ops)->unreadable) joined += (joined.empty() ? "" : "; ") + e;
        p.error = joined;
        return p;
    }
    bool pending = false;
    for (const auto& op : (*ops)->steps) {
        p.steps.push_back(undo_view(op, home));
        if (auto* n = std::get_if<undo_op::Note>(&op)) pending = pending || n->pending;
    }
    // The manifest and the backups go only with the last step undone.
    if (pending) p.steps.push_back(UndoView{"note", "", kept_note(home)});
    else
        p.steps.push_back(UndoView{"remove", tilde(install::io::manifest_path(home), home),
                                   "and " + tilde(install::io::backups_dir(home), home) + "/"});
    return p;
}

namespace {

// Runs the steps; remembers which paths' steps succeeded, so that a run that
// fails part-way can drop their records and a retry does only what is left.
struct Undoer {
    const std::string& home;
    const std::map<std::string, Seen>& seen;
    const Services& services;
    UninstallOutcome& out;
    std::vector<std::string> deferred;        // folders to remove when empty, at the end
    std::vector<std::pair<std::string, std::string>> kept;  // (label, path) of agents still loaded
    std::set<std::string> done_paths;         // files, links and bundles undone
    std::set<std::pair<std::string, std::string>> unloaded;  // (plist, label)
    bool left_undone = false;                  // a path was left with our part, or owed its bytes

    Status sys(const std::string& path) { return fail(path + ": " + os_error(errno)); }

    // Each step on a path gets the folder that holds it, as the walk that
    // checked the way opened it, and acts on the name in it: a folder on the
    // way swapped for a link meanwhile cannot send the step anywhere else.
    Status step(const undo_op::Bootout& o, int) {
        if (services.skip) {
            out.messages.push_back(Message::skipped(launchd::unload_command(services.form, o.label, o.path) + " (" +
                                                    services.skip_reason + ")"));
            return {};
        }
        // An agent that stays loaded keeps its files and its record, so that
        // the uninstall can be run again.
        if (auto s = services.bootout(o.label, o.path); !s) {
            kept.emplace_back(o.label, o.path);
            return s.context("could not unload " + o.label + ": ");
        }
        unloaded.emplace(o.path, o.label);
        return {};
    }
    Status step(const undo_op::Remove& o, int at) {
        if (::unlinkat(at, std::string(files::base_name(o.path)).c_str(), 0) != 0) return sys(o.path);
        return {};
    }
    // A folder is renamed aside before what is in it goes, so that a crash
    // leaves either all of it or the aside name, which the next run removes.
    Status step(const undo_op::RemoveDir& o, int at) {
        std::string doomed = o.path;
        std::string name(files::base_name(o.path));
        if (!install::io::is_install_tmp(o.path)) {
            doomed = install::io::install_tmp(o.path);
            std::string aside(files::base_name(doomed));
            if (::renameat(at, name.c_str(), at, aside.c_str()) != 0) return sys(o.path);
            if (auto s = sync_at(at, o.path); !s) return s;
            name = aside;
        }
        if (int err = files::remove_all_at(at, name)) return fail(doomed + ": " + os_error(err));
        return {};
    }
    Status step(const undo_op::Restore& o, int at) {
        // The file still holds what the step was planned from, checked once
        // the new bytes wait beside it: a line the user adds meanwhile is not
        // written over.
        auto unchanged = [&]() -> Status {
            auto it = seen.find(o.path);
            if (it != seen.end() && seen_of(install::io::read_entry(o.path)) == it->second) return {};
            return fail(o.path + ": changed since preview");
        };
        if (auto s = install::io::write_atomic_at(at, o.path, o.bytes, o.mode, unchanged); !s) return s;
        return sync_at(at, o.path);
    }
    // Beside and renamed over: a link that cannot be made leaves the path as it was.
    Status step(const undo_op::Relink& o, int at) {
        if (auto s = replace_with_link(o.path, o.target, {}, at); !s) return s;
        return sync_at(at, o.path);
    }
    Status step(const undo_op::Rmdir& o, int) {
        deferred.push_back(o.path);
        return {};
    }
    Status step(const undo_op::Note&, int) { return {}; }

    void run(const UndoOp& op) {
        // A path left as is that still holds our part, or is owed its saved
        // bytes, keeps the run from being complete.
        if (auto* n = std::get_if<undo_op::Note>(&op); n && n->pending) {
            left_undone = true;
            return out.errors.push_back(n->text);
        }
        const std::string* path = std::visit(
            overloaded{[](const undo_op::Note&) -> const std::string* { return nullptr; },
                       [](const undo_op::Bootout&) -> const std::string* { return nullptr; },
                       [](const undo_op::Rmdir&) -> const std::string* { return nullptr; },
                       [](const auto& o) -> const std::string* { return &o.path; }},
            op);
        // Where the folders lead is looked at again just before the path is
        // touched: planning saw them a moment ago.
        files::Fd folder;
        if (path)
            if (int err = files::open_parent_beneath(home, *path, folder)) {
                out.errors.push_back(unreached(*path, err));
                return;
            }
        auto still_used = [&](const auto& agent) { return launchd::agent_file(*path, agent.second, agent.first); };
        if (path && std::any_of(kept.begin(), kept.end(), still_used)) {
            out.messages.push_back(Message::note(*path + " kept: its agent is still loaded"));
            return;
        }
        if (auto s = std::visit([&](const auto& o) { return step(o, folder.fd); }, op); !s)
            out.errors.push_back(s.error());
        else if (path) done_paths.insert(*path);
    }

    // The manifest without the records whose undoing is done.
    Manifest rest(const Manifest& m) const {
        Manifest left = m;
        std::erase_if(left.records, [&](const Record& r) {
            if (r.kind == Kind::Launchd) return unloaded.contains({r.path, r.label.value_or("")});
            return r.kind != Kind::Dir && done_paths.contains(r.path);
        });
        return left;
    }

    // Every step is done: what is left is the installer's own. The manifest
    // goes last, so that a run stopped on the way leaves the record a second
    // run finishes from; first it is cut down to the folders still to
    // remove, so that no backup of the user's files outlives it.
    void finish(const Manifest& m) {
        Manifest left = m;
        std::erase_if(left.records, [](const Record& r) { return r.kind != Kind::Dir; });
        if (left.records.size() != m.records.size()) {
            if (auto s = install::io::save_manifest(home, left); !s) return out.errors.push_back(s.error());
            if (auto s = sync_folder(install::io::app_data_dir(home)); !s) return out.errors.push_back(s.error());
        }
        std::string backups = install::io::backups_dir(home);
        std::error_code ec;
        std::filesystem::remove_all(backups, ec);
        if (ec) return out.errors.push_back(backups + ": " + os_error(ec.value()));
        // A folder that still holds the user's files stays, and so, for now,
        // does the one that holds the manifest.
        for (const auto& d : deferred) {
            files::Fd folder;
            if (int err = files::open_parent_beneath(home, d, folder); err && err != ENOENT && err != ENOTDIR)
                out.errors.push_back(unreached(d, err));
            else if (folder &&
                     ::unlinkat(folder.fd, std::string(files::base_name(d)).c_str(), AT_REMOVEDIR) != 0 &&
                     errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR)
                out.errors.push_back(d + ": " + os_error(errno));
        }
        if (!out.errors.empty()) return;
        std::string mpath = install::io::manifest_path(home);
        if (::unlink(mpath.c_str()) != 0 && errno != ENOENT)
            return out.errors.push_back(mpath + ": " + os_error(errno));
        for (const auto& d : deferred)
            if (files::within(d, mpath)) (void)::rmdir(d.c_str());
    }
};

}  // namespace

UninstallOutcome uninstall_apply(const std::string& home, const Services& services) {
    UninstallOutcome out;
    auto ops = uninstall_ops(home);
    if (!ops) {
        out.errors.push_back(ops.error());
        return out;
    }
    // What an interrupted install or uninstall left of its own goes first,
    // so the folders it made can go too.
    std::vector<std::string> paths;
    if (*ops)
        for (const Record& r : (*ops)->manifest.records)
            if (reach(home, r.path) == 0) paths.push_back(r.path);
    remove_temporaries(home, paths);
    if (!*ops) {
        out.ok = true;
        out.messages.push_back(Message::info("nothing to undo"));
        return out;
    }
    Undoer u{home, (*ops)->seen, services, out, {}, {}, {}, {}};
    out.errors = (*ops)->unreadable;
    for (const auto& op : (*ops)->steps) u.run(op);
    if (!out.errors.empty()) {
        // The manifest and the backups stay for another run, which then
        // does only what is left.
        if (auto s = install::io::save_manifest(home, u.rest((*ops)->manifest)); !s) out.errors.push_back(s.error());
        if (u.left_undone) out.messages.push_back(Message::note(kept_note(home)));
        return out;
    }
    u.finish((*ops)->manifest);
    if (!out.errors.empty()) return out;
    out.messages.push_back(Message::info("uninstalled."));
    out.ok = true;
    return out;
}

}  // namespace qm::install
