#include "core/install/apply.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/install/fingerprint.hpp"
#include "core/install/manifest.hpp"

namespace qm::install {

namespace {

using install::io::read_entry;

// One applied change, remembered for rollback.
struct Done {
    enum class What { Folder, Path, Service, Bundle } what;
    std::string path;
    Entry earlier;       // Path: what the planner saw there
    std::string label;   // Service
};

bool exists_nofollow(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// A link made beside the path and renamed over it, so the path is never
// missing in between and a folder in the way is never replaced.
Status make_link(const std::string& path, const std::string& target) {
    std::string tmp = install::io::install_tmp(path);
    struct stat st{};
    if (::lstat(tmp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) (void)::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) return fail(path + ": " + os_error(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        (void)::unlink(tmp.c_str());
        return fail(path + ": " + os_error(err));
    }
    return {};
}

Status remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return fail(path + ": " + os_error(errno));
    return {};
}

// Only a codex that ran and said no counts as a rejection; one that hangs
// is killed and leaves the edit unchecked.
enum class Codex { Accepts, Rejects, Hung };
Codex codex_check(const std::string& codex) {
    auto c = proc::cmd(codex, {"exec", "--help"});
    c.input = proc::Input::null;
    c.timeout = std::chrono::seconds(30);
    auto out = proc::run(c);
    if (out && out->timed_out) return Codex::Hung;
    return out && !out->ok() ? Codex::Rejects : Codex::Accepts;
}

struct Run {
    const std::string& home;
    Manifest& manifest;
    const Services& services;
    std::vector<Done> done;
    std::vector<std::string> backups;
    std::vector<std::string> messages;
    std::vector<std::string> created;
    std::optional<std::string> previous;  // the manifest file's bytes when the run began

    ApplyFailure rollback(std::string error);
};

ApplyFailure Run::rollback(std::string error) {
    std::vector<std::string> errors;
    // Paths (and their records) the rollback could not put back.
    std::set<std::string> stuck;
    auto failed = [&](const std::string& path, const std::string& text) {
        errors.push_back(text);
        stuck.insert(path);
    };
    std::vector<std::pair<std::string, std::string>> reload;

    for (auto it = done.rbegin(); it != done.rend(); ++it) {
        const Done& d = *it;
        switch (d.what) {
            case Done::What::Folder:
                (void)::rmdir(d.path.c_str());
                break;
            case Done::What::Path:
                switch (d.earlier.kind) {
                    case Entry::Kind::Missing:
                        if (exists_nofollow(d.path))
                            if (auto s = remove_file(d.path); !s) failed(d.path, s.error());
                        break;
                    case Entry::Kind::File: {
                        Entry now = read_entry(d.path);
                        if (now.kind == Entry::Kind::File && (now.mode & 07777) == (d.earlier.mode & 07777) &&
                            now.bytes == d.earlier.bytes)
                            break;
                        if (now.kind == Entry::Kind::Link)
                            if (auto s = remove_file(d.path); !s) {
                                failed(d.path, s.error());
                                break;
                            }
                        if (auto s = install::io::write_atomic(d.path, d.earlier.bytes, d.earlier.mode); !s)
                            failed(d.path, s.error());
                        break;
                    }
                    case Entry::Kind::Link:
                        if (auto s = make_link(d.path, d.earlier.target); !s) failed(d.path, s.error());
                        break;
                    case Entry::Kind::Dir:
                    case Entry::Kind::Other:
                        break;
                }
                break;
            case Done::What::Service:
                if (!services.skip) {
                    services.bootout(d.label);
                    for (const Done& p : done)
                        if (p.what == Done::What::Path && p.path == d.path && p.earlier.kind == Entry::Kind::File) {
                            reload.emplace_back(d.label, d.path);
                            break;
                        }
                }
                break;
            case Done::What::Bundle: {
                std::error_code ec;
                std::filesystem::remove_all(d.path, ec);
                if (ec) failed(d.path, d.path + ": " + os_error(ec.value()));
                break;
            }
        }
    }
    for (const auto& [label, plist] : reload)
        if (auto s = services.bootstrap(label, plist); !s) errors.push_back("could not reload " + label + ": " + s.error());

    // The manifest as it was, plus the records of the paths left as the
    // failed run made them, so that uninstall can still take them out.
    std::string mpath = install::io::manifest_path(home);
    if (stuck.empty()) {
        if (!previous) {
            if (::unlink(mpath.c_str()) != 0 && errno != ENOENT) errors.push_back(mpath + ": " + os_error(errno));
        } else if (auto s = install::io::write_atomic(mpath, *previous, 0644); !s) {
            errors.push_back(s.error());
        }
    }
    Manifest back;
    if (previous) {
        auto parsed = json::parse(*previous);
        if (parsed)
            if (auto m = install::io::manifest_from_json(*parsed)) back = std::move(*m);
    }
    std::set<std::string> keep_backups;
    if (!stuck.empty()) {
        for (const Record& r : manifest.records)
            if (stuck.contains(r.path) && r.kind != Kind::Launchd) {
                if (r.before.tag == Before::Tag::File) keep_backups.insert(r.before.backup);
                back.record(r);
            }
        if (auto s = install::io::save_manifest(home, back); !s) errors.push_back(s.error());
    }
    manifest = std::move(back);

    std::string bdir = install::io::backups_dir(home);
    for (const auto& name : backups)
        if (!keep_backups.contains(name)) (void)::unlink((bdir + "/" + name).c_str());
    for (const auto& folder : created) (void)::rmdir(folder.c_str());

    ApplyFailure f;
    f.error = std::move(error);
    f.rolled_back = errors.empty();
    f.rollback_errors = std::move(errors);
    f.messages = std::move(messages);
    return f;
}

bool is_launchd(const Record& r) { return r.kind == Kind::Launchd; }

// The first record for `path` that is not a launch agent's, if any.
bool recorded(const Manifest& m, const std::string& path) {
    for (const Record& r : m.records)
        if (r.path == path && !is_launchd(r)) return true;
    return false;
}

bool banner_allowed(const std::string& home, const Services& services) {
    if (services.skip) return false;
    auto real = install::io::real_home();
    return real && files::same_path(*real, home);
}

}  // namespace

std::string ApplyFailure::describe() const {
    if (rollback_errors.empty()) return error + ". Every change this run made was undone; nothing was changed.";
    std::string joined;
    for (const auto& e : rollback_errors) joined += (joined.empty() ? "" : "; ") + e;
    return error + ". Undoing this run failed for: " + joined +
           ". Those paths are as the failed run left them; the manifest records them, so `qm uninstall` can "
           "still take them out.";
}

json::Json to_json(const ApplyFailure& f) {
    json::Json j = json::Json::object();
    j["error"] = f.error;
    j["rolled_back"] = f.rolled_back;
    j["rollback_errors"] = f.rollback_errors;
    j["messages"] = f.messages;
    return j;
}

std::string backup_name(const std::string& home, size_t n, const std::string& path) {
    std::string rel = path;
    if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/')
        rel = path.substr(home.size() + 1);
    rel = lossy_utf8(rel);
    for (char& c : rel)
        if (c == '/') c = '%';
    std::string num = std::to_string(n);
    if (num.size() < 3) num.insert(0, 3 - num.size(), '0');
    return num + "-" + rel;
}

Result<Before> before_record(const std::string& home, size_t n, const std::string& path, const Entry& entry,
                             std::vector<std::string>& backups) {
    switch (entry.kind) {
        case Entry::Kind::Missing: return Before::missing();
        case Entry::Kind::Link: return Before::link(lossy_utf8(entry.target));
        case Entry::Kind::Dir:
        case Entry::Kind::Other: return Before::dir();
        case Entry::Kind::File: break;
    }
    std::string dir = install::io::backups_dir(home);
    if (auto s = files::create_dirs(dir); !s) return fail(s.error());
    std::string name = backup_name(home, n, path);
    if (auto s = install::io::write_atomic(dir + "/" + name, entry.bytes, 0600); !s) return fail(s.error());
    backups.push_back(name);
    return Before::file(name, entry.mode & 07777);
}

Applied apply(const std::vector<Change>& changes, const std::string& home, Manifest& manifest,
              const Services& services) {
    Run run{home, manifest, services, {}, {}, {}, {}, std::nullopt};
    run.previous = files::read_optional(install::io::manifest_path(home));
    for (std::string p = install::io::backups_dir(home); !p.empty() && !exists_nofollow(p);) {
        run.created.push_back(p);
        auto up = files::parent_or_none(p);
        if (!up) break;
        p = *up;
    }
    const bool banners = banner_allowed(home, services);
    auto save = [&]() -> Status { return install::io::save_manifest(home, manifest); };

    for (const Change& change : changes) {
        const std::string P = lossy_utf8(change.path);
        const bool first = !recorded(manifest, P);
        auto hard = [&](std::string text) { return std::unexpected(run.rollback(std::move(text))); };

        // The plan was shown to the user against the disk as it was then;
        // anything that moved since is not overwritten blind.
        if (!std::holds_alternative<op::Launchd>(change.op) && !std::holds_alternative<op::Mkdir>(change.op) &&
            read_entry(change.path) != change.before)
            return hard(P + ": changed since preview");
        if (std::holds_alternative<op::Mkdir>(change.op)) {
            auto now = read_entry(change.path).kind;
            if (now != Entry::Kind::Missing && now != Entry::Kind::Dir) return hard(P + ": changed since preview");
        }

        if (std::holds_alternative<op::Mkdir>(change.op)) {
            manifest.record({P, Kind::Dir, Undo::Owned, Before::missing(), std::nullopt, std::nullopt});
            if (auto s = save(); !s) return hard(s.error());
            // Saving the manifest or a backup may have made it already; those
            // folders are in `created` and go on rollback when empty.
            if (read_entry(change.path).kind == Entry::Kind::Dir) continue;
            if (auto s = files::create_dirs(change.path); !s) return hard(P + ": " + s.error());
            run.done.push_back({Done::What::Folder, change.path, {}, {}});
        } else if (auto* w = std::get_if<op::Write>(&change.op)) {
            if (change.before.kind == Entry::Kind::Dir) {
                run.messages.push_back("note     " + P + " is not a file; left alone");
                continue;
            }
            if (change.before.kind == Entry::Kind::Other)
                return hard(P + ": cannot read it to back it up; not replacing it");
            if (first) {
                auto before = before_record(home, manifest.records.size(), change.path, change.before, run.backups);
                if (!before) return hard(before.error());
                // The intent goes on disk first: a crash during the write
                // still leaves the path and its backup known to uninstall.
                manifest.record({P, Kind::File, change.undo, *before, std::nullopt, std::nullopt});
                if (auto s = save(); !s) return hard(s.error());
            }
            run.done.push_back({Done::What::Path, change.path, change.before, {}});
            if (auto s = install::io::write_atomic(change.path, w->bytes, w->mode); !s) return hard(s.error());
            std::string hash = sha256_hex(w->bytes);
            if (change.undo == Undo::CodexToml) {
                auto codex = install::io::which("codex", env_raw("PATH").value_or(""));
                auto verdict = codex ? codex_check(*codex) : Codex::Accepts;
                if (verdict == Codex::Hung)
                    run.messages.push_back("warning  codex did not answer within 30 s; " + P + " was not checked");
                if (verdict == Codex::Rejects && change.before.kind == Entry::Kind::File) {
                    if (auto s = install::io::write_atomic(change.path, change.before.bytes, change.before.mode); !s)
                        return hard(s.error());
                    run.messages.push_back("note     codex rejected the edited config; restored " + P);
                    hash = sha256_hex(change.before.bytes);
                }
            }
            // Only the hash is taken from this record when the path is known.
            manifest.record({P, Kind::File, change.undo, Before::missing(), hash, std::nullopt});
            if (auto s = save(); !s) return hard(s.error());
        } else if (auto* l = std::get_if<op::Symlink>(&change.op)) {
            if (change.before.kind == Entry::Kind::Dir)
                return hard(P + " is a directory; not replacing it with a link");
            if (change.before.kind == Entry::Kind::Other)
                return hard(P + ": cannot read it to back it up; not replacing it");
            if (first) {
                auto before = before_record(home, manifest.records.size(), change.path, change.before, run.backups);
                if (!before) return hard(before.error());
                manifest.record({P, Kind::Symlink, Undo::Owned, *before, std::nullopt, std::nullopt});
                if (auto s = save(); !s) return hard(s.error());
            }
            run.done.push_back({Done::What::Path, change.path, change.before, {}});
            if (auto s = make_link(change.path, l->target); !s) return hard(s.error());
        } else if (auto* a = std::get_if<op::Launchd>(&change.op)) {
            manifest.record({P, Kind::Launchd, Undo::Owned, Before::missing(), std::nullopt, a->label});
            if (auto s = save(); !s) return hard(s.error());
            run.done.push_back({Done::What::Service, change.path, {}, a->label});
            if (services.skip) {
                run.messages.push_back("skipped  launchctl bootstrap " + a->label + " (HOME is not your login home)");
            } else {
                services.bootout(a->label);
                if (auto s = services.bootstrap(a->label, change.path); !s)
                    run.messages.push_back("warning  could not bootstrap " + a->label + " (" + s.error() +
                                           "); run: launchctl bootstrap " + services.domain + " " + P);
            }
        } else if (auto* b = std::get_if<op::Build>(&change.op)) {
            const bool fresh = change.before.kind == Entry::Kind::Missing;
            // A bundle that was there before is not brought back by rollback.
            Before before = fresh ? Before::missing() : Before::dir();
            const size_t count = manifest.records.size();
            const bool known = !first;
            if (!known) {
                manifest.record({P, Kind::Bundle, Undo::Owned, before, std::nullopt, std::nullopt});
                if (auto s = save(); !s) return hard(s.error());
            }
            auto built = services.build(b->helper, b->source, files::parent(change.path));
            if (!built) {
                if (files::base_name(change.path) == "QuiltmarkNotify.app")
                    run.messages.push_back("warning  QuiltmarkNotify.app build failed (" + built.error() +
                                           "); banners fall back to the Script Editor icon. Needs: xcode-select "
                                           "--install");
                else
                    run.messages.push_back("warning  " + P + " build failed (" + built.error() +
                                           "). Needs: xcode-select --install");
                // Nothing was made: the intent comes out of the record again.
                if (!known) {
                    manifest.records.resize(count);
                    if (auto s = save(); !s) return hard(s.error());
                }
                continue;
            }
            if (fresh) run.done.push_back({Done::What::Bundle, change.path, {}, {}});
            if (files::base_name(change.path) == "QuiltmarkNotify.app" && banners) {
                auto c = proc::cmd(change.path + "/Contents/MacOS/QuiltmarkNotify",
                                   {"--title", "quiltmark is set up", "--subtitle", "notifications", "--body",
                                    "Agent banners will look like this. Click one to jump to its pane.", "--group",
                                    "qm-setup", "--sound", "QmDone.aiff"});
                (void)proc::run(c);
            }
        }
    }
    return std::move(run.messages);
}

Applied commit(const std::string& home, Manifest& manifest, bool prior, const Components& selection,
               const Services& services, const std::vector<Change>& changes) {
    auto wanted = names(selection);
    auto stamp = [&] {
        manifest.version = 1;
        manifest.components = wanted;
        manifest.qm_version = std::string(bundled_version);
    };
    if (!changes.empty()) {
        stamp();
        return apply(changes, home, manifest, services);
    }
    if (!prior) return std::vector<std::string>{};
    if (manifest.components == wanted && manifest.qm_version == bundled_version) return std::vector<std::string>{};
    stamp();
    if (auto s = install::io::save_manifest(home, manifest); !s) {
        ApplyFailure f;
        f.error = s.error();
        f.rolled_back = true;
        return std::unexpected(std::move(f));
    }
    return std::vector<std::string>{};
}

}  // namespace qm::install
