#include "core/install/apply.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/host.hpp"
#include "core/base/text.hpp"
#include "core/install/apps.hpp"
#include "core/install/fingerprint.hpp"
#include "core/install/manifest.hpp"

namespace qm::install {

namespace {

using install::io::read_entry;

// What one applied change left to undo, in the order of application.
namespace done {
struct Made {  // a folder a Mkdir made
    std::string folder;
};
struct Put {  // a path written or linked, with what the planner saw there
    std::string path;
    const Entry& earlier;  // the change's own, which outlives the run: a large file is not held twice
};
struct Loaded {  // a launch agent loaded through its plist or unit file
    std::string label;
    std::string plist;
};
struct Built {  // a companion app where nothing was before
    std::string bundle;
};
}  // namespace done
using Done = std::variant<done::Made, done::Put, done::Loaded, done::Built>;

bool exists_nofollow(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

Status remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return fail(path + ": " + os_error(errno));
    return {};
}

// A temporary sibling the installer itself names: a regular file or a link.
void remove_temporary(const std::string& tmp, int at = AT_FDCWD) {
    struct stat st{};
    if (::fstatat(at, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        (void)::unlinkat(at, tmp.c_str(), 0);
}

// Whether the path holds what the planner saw. A file is compared piece by
// piece as it is read, so a large one is never held a second time.
bool holds(const std::string& path, const Entry& e) {
    if (e.kind != Entry::Kind::File) return read_entry(path) == e;
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat st{};
    if (!fd || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != e.mode ||
        static_cast<size_t>(st.st_size) != e.bytes.size())
        return false;
    char buf[65536];
    size_t at = 0;
    for (;;) {
        ssize_t r = ::read(fd.fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return at == e.bytes.size();
        const size_t n = static_cast<size_t>(r);
        if (n > e.bytes.size() - at || std::memcmp(buf, e.bytes.data() + at, n) != 0) return false;
        at += n;
    }
}

// Whether the manifest holds a record for `path` other than a launch agent's.
bool recorded(const Manifest& m, const std::string& path) {
    for (const Record& r : m.records)
        if (r.path == path && r.kind != Kind::Launchd) return true;
    return false;
}

std::string build_warning(const std::string& path, const std::string& error) {
    const std::string needs = std::string(". Needs: ") + host::words.build_tools;
    if (files::base_name(path) == "QuiltmarkNotify.app")
        return "QuiltmarkNotify.app build failed (" + error + "); banners fall back to " + host::words.banner_icon +
               needs;
    return path + " build failed (" + error + ")" + needs;
}

class Run {
public:
    Run(const std::string& home, Manifest& manifest, const Services& services)
        : home_(home), manifest_(manifest), services_(services) {}

    Status begin(const std::vector<Change>& changes);
    Status change(const Change& c) {
        if (auto s = unchanged(c); !s) return s;
        return std::visit([&](const auto& o) { return step(c, o); }, c.op);
    }
    ApplyFailure rollback(Error error);
    Messages take_messages() { return std::move(messages_); }

private:
    Status unchanged(const Change& c) const;
    // The manifest promises a crash-safe order: each save is on disk
    // before the change it announces.
    Status save() {
        if (auto s = install::io::save_manifest(home_, manifest_); !s) return s;
        return sync_folder(install::io::app_data_dir(home_));
    }
    // Backs the path up and records the intent, with the hash of what is
    // about to be there, before the first change to it: a crash during the
    // change still leaves it known to uninstall, which can then tell the new
    // bytes from the user's.
    Status record_first(const Change& c, const std::string& P, Kind kind, const std::string& hash);

    Status step(const Change& c, const op::Mkdir&);
    Status step(const Change& c, const op::Write& w);
    Status step(const Change& c, const op::Symlink& l);
    Status step(const Change& c, const op::Launchd& a);
    Status step(const Change& c, const op::Build& b);

    // Each undo answers the error that leaves its path as the run made it.
    struct Undoing {
        std::vector<std::string> errors;
        std::set<std::string> stuck;                              // paths not put back
        std::set<std::string> still_loaded;                       // labels not unloaded
        std::vector<std::pair<std::string, std::string>> reload;  // (label, plist)
        void failed(const std::string& path, std::string text) {
            errors.push_back(std::move(text));
            stuck.insert(path);
        }
    };
    void undo(const done::Made& d, Undoing&);
    void undo(const done::Put& d, Undoing& u);
    void undo(const done::Loaded& d, Undoing& u);
    void undo(const done::Built& d, Undoing& u);
    // The manifest as it was, plus the records of what could not be undone.
    void restore_manifest(Undoing& u);

    const std::string& home_;
    Manifest& manifest_;
    const Services& services_;
    std::vector<Done> done_;
    std::vector<std::string> backups_;
    Messages messages_;
    std::vector<std::string> created_;     // folders missing when the run began, nearest first
    std::optional<std::string> previous_;  // the manifest file's bytes when the run began
};

Status Run::begin(const std::vector<Change>& changes) {
    std::vector<std::string> paths;
    for (const Record& r : manifest_.records) paths.push_back(r.path);
    for (const Change& c : changes) paths.push_back(c.path);
    remove_temporaries(home_, paths);
    std::string mpath = install::io::manifest_path(home_);
    // A manifest that is there but cannot be read could not be put back.
    if (auto bytes = files::read_file(mpath)) previous_ = std::move(*bytes);
    else if (exists_nofollow(mpath)) return bytes.error();
    for (std::string p = install::io::backups_dir(home_); !p.empty() && !exists_nofollow(p);) {
        created_.push_back(p);
        auto up = files::parent_or_none(p);
        if (!up) break;
        p = *up;
    }
    return {};
}

// The plan was shown to the user against the disk as it was then; anything
// that moved since is not overwritten blind.
Status Run::unchanged(const Change& c) const {
    if (std::holds_alternative<op::Launchd>(c.op)) return {};
    bool same = false;
    if (std::holds_alternative<op::Mkdir>(c.op)) {
        Entry now = read_entry(c.path);
        same = now.kind == Entry::Kind::Missing || now.kind == Entry::Kind::Dir;
    } else {
        same = holds(c.path, c.before);
    }
    if (same) return {};
    return fail(Errc::stale, lossy_utf8(c.path) + ": changed since preview");
}

Status Run::record_first(const Change& c, const std::string& P, Kind kind, const std::string& hash) {
    if (recorded(manifest_, P)) {
        // The first backup stays, so a shared file that no longer holds what
        // we last left there holds the user's edits besides it: uninstall
        // must not put the older bytes back over them.
        if (c.undo == Undo::Owned || c.before.kind != Entry::Kind::File) return {};
        for (Record& r : manifest_.records) {
            if (r.path != P || r.kind == Kind::Launchd || r.edited) continue;
            if (r.after_sha256 && *r.after_sha256 == sha256_hex(c.before.bytes)) return {};
            r.edited = true;
            return save();
        }
        return {};
    }
    auto before = before_record(home_, manifest_.records.size(), c.path, c.before, backups_);
    if (!before) return before.error();
    manifest_.record({P, kind, c.undo, *before, hash, std::nullopt});
    return save();
}

Status Run::step(const Change& c, const op::Mkdir&) {
    const std::string P = lossy_utf8(c.path);
    manifest_.record({P, Kind::Dir, Undo::Owned, Before::missing(), std::nullopt, std::nullopt});
    if (auto s = save(); !s) return s;
    // Saving the manifest or a backup may have made it already; those
    // folders are in `created_` and go on rollback when empty.
    if (read_entry(c.path).kind == Entry::Kind::Dir) return {};
    if (auto s = files::create_dirs(c.path); !s) return s.context(P + ": ");
    done_.push_back(done::Made{c.path});
    return {};
}

Status Run::step(const Change& c, const op::Write& w) {
    const std::string P = lossy_utf8(c.path);
    if (c.before.kind == Entry::Kind::Dir) {
        messages_.push_back(Message::note(P + " is not a file; left alone"));
        return {};
    }
    if (c.before.kind == Entry::Kind::Other) return fail(P + ": cannot read it to back it up; not replacing it");
    std::string hash = sha256_hex(w.bytes);
    if (auto s = record_first(c, P, Kind::File, hash); !s) return s;
    // The backup and the saves above take time: a line the user added
    // meanwhile is not written over, and then not undone either.
    if (auto s = install::io::write_atomic(c.path, w.bytes, w.mode, [&] { return unchanged(c); }); !s) return s;
    done_.push_back(done::Put{c.path, c.before});
    if (auto s = sync_folder(files::parent(c.path)); !s) return s;
    if (c.undo == Undo::CodexToml && services_.check_codex) {
        Codex verdict = services_.check_codex();
        if (verdict == Codex::Hung)
            messages_.push_back(Message::warning("codex did not answer within 30 s; " + P + " was not checked"));
        if (verdict == Codex::Rejects && c.before.kind == Entry::Kind::File) {
            if (auto s = install::io::write_atomic(c.path, c.before.bytes, c.before.mode); !s) return s;
            if (auto s = sync_folder(files::parent(c.path)); !s) return s;
            messages_.push_back(Message::note("codex rejected the edited config; restored " + P));
            hash = sha256_hex(c.before.bytes);
        }
    }
    // Only the hash is taken from this record when the path is known.
    manifest_.record({P, Kind::File, c.undo, Before::missing(), hash, std::nullopt});
    return save();
}

Status Run::step(const Change& c, const op::Symlink& l) {
    const std::string P = lossy_utf8(c.path);
    if (c.before.kind == Entry::Kind::Dir) return fail(P + " is a directory; not replacing it with a link");
    if (c.before.kind == Entry::Kind::Other) return fail(P + ": cannot read it to back it up; not replacing it");
    // A link's "bytes" are its target: uninstall takes out only the link
    // the install made.
    std::string hash = sha256_hex(l.target);
    if (auto s = record_first(c, P, Kind::Symlink, hash); !s) return s;
    if (auto s = replace_with_link(c.path, l.target, [&] { return unchanged(c); }); !s) return s;
    done_.push_back(done::Put{c.path, c.before});
    if (auto s = sync_folder(files::parent(c.path)); !s) return s;
    manifest_.record({P, Kind::Symlink, Undo::Owned, Before::missing(), hash, std::nullopt});
    return save();
}

Status Run::step(const Change& c, const op::Launchd& a) {
    const std::string P = lossy_utf8(c.path);
    manifest_.record({P, Kind::Launchd, Undo::Owned, Before::missing(), std::nullopt, a.label});
    if (auto s = save(); !s) return s;
    done_.push_back(done::Loaded{a.label, c.path});
    if (services_.skip) {
        messages_.push_back(Message::skipped(launchd::load_command(services_.form, a.label, P) + " (" +
                                             services_.skip_reason + ")"));
        return {};
    }
    // Whatever was loaded under the label goes first; if it stays, the
    // bootstrap below says so.
    (void)services_.bootout(a.label, c.path);
    if (auto s = services_.bootstrap(a.label, c.path); !s)
        messages_.push_back(
            Message::warning(launchd::load_warning(services_.form, a.label, P, s.error(), services_.domain)));
    return {};
}

Status Run::step(const Change& c, const op::Build& b) {
    const std::string P = lossy_utf8(c.path);
    const bool fresh = c.before.kind == Entry::Kind::Missing;
    const size_t count = manifest_.records.size();
    const bool known = recorded(manifest_, P);
    if (!known) {
        // A bundle that was there before is not brought back by rollback.
        manifest_.record({P, Kind::Bundle, Undo::Owned, fresh ? Before::missing() : Before::dir(), std::nullopt,
                          std::nullopt});
        if (auto s = save(); !s) return s;
    }
    // Whatever a build puts where nothing was is this run's to undo, also
    // when the build stops half-way.
    if (fresh) done_.push_back(done::Built{c.path});
    auto built = services_.build(b.helper, b.source, files::parent(c.path));
    if (!built) {
        messages_.push_back(Message::warning(build_warning(P, built.error())));
        if (fresh) {
            std::error_code ec;
            std::filesystem::remove_all(c.path, ec);
            // What could not be taken out stays recorded, for uninstall.
            if (ec || exists_nofollow(c.path)) return {};
        }
        // Nothing was made: the intent comes out of the record again.
        if (known) return {};
        manifest_.records.resize(count);
        return save();
    }
    // The executable's hash lets uninstall tell this app from one the user
    // put in its place; a bundle without an executable is recorded without.
    std::string exe_path = helpers::executable(c.path);
    Entry exe = read_entry(exe_path);
    if (exe.kind == Entry::Kind::Other && exe.error) return fail(exe_path + ": " + os_error(exe.error));
    std::optional<std::string> hash;
    if (exe.kind == Entry::Kind::File) hash = sha256_hex(exe.bytes);
    manifest_.record({P, Kind::Bundle, Undo::Owned, Before::missing(), std::move(hash), std::nullopt});
    if (auto s = save(); !s) return s;
    if (files::base_name(c.path) == "QuiltmarkNotify.app" && services_.banner) services_.banner(c.path);
    return {};
}

void Run::undo(const done::Made& d, Undoing&) { (void)::rmdir(d.folder.c_str()); }

void Run::undo(const done::Put& d, Undoing& u) {
    switch (d.earlier.kind) {
        case Entry::Kind::Missing:
            if (exists_nofollow(d.path))
                if (auto s = remove_file(d.path); !s) u.failed(d.path, s.error());
            return;
        case Entry::Kind::File: {
            Entry now = read_entry(d.path);
            if (now.kind == Entry::Kind::File && (now.mode & 07777) == (d.earlier.mode & 07777) &&
                now.bytes == d.earlier.bytes)
                return;
            if (now.kind == Entry::Kind::Link)
                if (auto s = remove_file(d.path); !s) return u.failed(d.path, s.error());
            if (auto s = install::io::write_atomic(d.path, d.earlier.bytes, d.earlier.mode); !s)
                u.failed(d.path, s.error());
            return;
        }
        case Entry::Kind::Link:
            if (auto s = replace_with_link(d.path, d.earlier.target); !s) u.failed(d.path, s.error());
            return;
        case Entry::Kind::Dir:
        case Entry::Kind::Other: return;
    }
}

void Run::undo(const done::Loaded& d, Undoing& u) {
    if (services_.skip) return;
    if (auto s = services_.bootout(d.label, d.plist); !s) {
        u.errors.push_back("could not unload " + d.label + ": " + s.error());
        u.still_loaded.insert(d.label);
        return;
    }
    // The agent that was loaded from its earlier files comes back with them.
    for (const Done& e : done_)
        if (auto* p = std::get_if<done::Put>(&e);
            p && launchd::agent_file(p->path, d.plist, d.label) && p->earlier.kind == Entry::Kind::File) {
            u.reload.emplace_back(d.label, d.plist);
            return;
        }
}

void Run::undo(const done::Built& d, Undoing& u) {
    std::error_code ec;
    std::filesystem::remove_all(d.bundle, ec);
    if (ec) u.failed(d.bundle, d.bundle + ": " + os_error(ec.value()));
}

void Run::restore_manifest(Undoing& u) {
    std::string mpath = install::io::manifest_path(home_);
    const bool keep_some = !u.stuck.empty() || !u.still_loaded.empty();
    if (!keep_some) {
        if (!previous_) {
            if (::unlink(mpath.c_str()) != 0 && errno != ENOENT) u.errors.push_back(mpath + ": " + os_error(errno));
        } else if (auto s = install::io::write_atomic(mpath, *previous_, 0644); !s) {
            u.errors.push_back(s.error());
        }
    }
    Manifest back;
    if (previous_)
        if (auto parsed = json::parse(*previous_))
            if (auto m = install::io::manifest_from_json(*parsed)) back = std::move(*m);
    std::set<std::string> keep_backups;
    if (keep_some) {
        for (const Record& r : manifest_.records) {
            bool keep = r.kind == Kind::Launchd ? r.label && u.still_loaded.contains(*r.label)
                                                : u.stuck.contains(r.path);
            if (!keep) continue;
            if (r.before.tag == Before::Tag::File) keep_backups.insert(r.before.backup);
            back.record(r);
        }
        if (auto s = install::io::save_manifest(home_, back); !s) u.errors.push_back(s.error());
    }
    manifest_ = std::move(back);

    std::string bdir = install::io::backups_dir(home_);
    for (const auto& name : backups_)
        if (!keep_backups.contains(name)) (void)::unlink((bdir + "/" + name).c_str());
}

ApplyFailure Run::rollback(Error error) {
    Undoing u;
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) std::visit([&](const auto& d) { undo(d, u); }, *it);
    for (const auto& [label, plist] : u.reload)
        if (auto s = services_.bootstrap(label, plist); !s)
            u.errors.push_back("could not reload " + label + ": " + s.error());
    restore_manifest(u);
    for (const auto& folder : created_) (void)::rmdir(folder.c_str());

    ApplyFailure f;
    f.error = std::move(error);
    f.rolled_back = u.errors.empty();
    f.rollback_errors = std::move(u.errors);
    f.messages = std::move(messages_);
    return f;
}

}  // namespace

std::string Message::printed() const {
    switch (severity) {
        case Severity::Info: return text;
        case Severity::Note: return "note     " + text;
        case Severity::Warning: return "warning  " + text;
        case Severity::Skipped: return "skipped  " + text;
    }
    return text;
}

std::vector<std::string> printed(const Messages& messages) {
    std::vector<std::string> out;
    out.reserve(messages.size());
    for (const auto& m : messages) out.push_back(m.printed());
    return out;
}

json::Json to_json(const Messages& messages) {
    json::Json a = json::Json::array();
    for (const auto& m : messages) a.push_back(json::text(m.printed()));
    return a;
}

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
    j["error"] = f.error.text();
    j["rolled_back"] = f.rolled_back;
    j["rollback_errors"] = f.rollback_errors;
    j["messages"] = to_json(f.messages);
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

Status replace_with_link(const std::string& path, const std::string& target, const std::function<Status()>& ready,
                         int at) {
    // In an open folder, the names are its entries.
    std::string tmp = install::io::install_tmp(path), name = path;
    if (at != AT_FDCWD) {
        tmp = files::base_name(tmp);
        name = files::base_name(path);
    }
    remove_temporary(tmp, at);
    if (::symlinkat(target.c_str(), at, tmp.c_str()) != 0) return fail(path + ": " + os_error(errno));
    if (ready)
        if (auto s = ready(); !s) {
            (void)::unlinkat(at, tmp.c_str(), 0);
            return s;
        }
    if (::renameat(at, tmp.c_str(), at, name.c_str()) != 0) {
        int err = errno;
        (void)::unlinkat(at, tmp.c_str(), 0);
        return fail(path + ": " + os_error(err));
    }
    return {};
}

Status sync_folder(const std::string& folder) {
    files::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.fd) != 0) return fail(folder + ": " + os_error(errno));
    return {};
}

void remove_temporaries(const std::string& home, const std::vector<std::string>& paths) {
    for (const auto& p : paths) remove_temporary(install::io::install_tmp(p));
    // Backups and the manifest are written under names no record holds yet.
    for (const std::string& dir : {install::io::app_data_dir(home), install::io::backups_dir(home)}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            if (install::io::is_install_tmp(e.path().string())) remove_temporary(e.path().string());
        }
    }
}

Result<Before> before_record(const std::string& home, size_t n, const std::string& path, const Entry& entry,
                             std::vector<std::string>& backups) {
    switch (entry.kind) {
        case Entry::Kind::Missing: return Before::missing();
        case Entry::Kind::Link: return Before::link(entry.target);
        case Entry::Kind::Dir:
        case Entry::Kind::Other: return Before::dir();
        case Entry::Kind::File: break;
    }
    std::string dir = install::io::backups_dir(home);
    if (auto s = files::create_dirs(dir); !s) return s.error();
    std::string name = backup_name(home, n, path);
    // Copied from the file itself, which the caller has just found to hold
    // the entry's bytes: a large file is not held twice or written from here.
    std::string backup = dir + "/" + name;
    if (auto s = files::copy_atomic(path, backup, 0600, install::io::install_tmp(backup)); !s) return s.error();
    backups.push_back(name);
    // On disk before the manifest names it and the file it keeps is replaced.
    if (auto s = sync_folder(dir); !s) return s.error();
    return Before::file(name, entry.mode & 07777);
}

Applied apply(const std::vector<Change>& changes, const std::string& home, Manifest& manifest,
              const Services& services) {
    Run run(home, manifest, services);
    // Nothing is changed yet, so nothing is rolled back.
    if (auto s = run.begin(changes); !s) return std::unexpected(ApplyFailure{s.error(), true, {}, {}});
    for (const Change& c : changes)
        if (auto s = run.change(c); !s) return std::unexpected(run.rollback(s.error()));
    return run.take_messages();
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
    if (!prior) return Messages{};
    if (manifest.components == wanted && manifest.qm_version == bundled_version) return Messages{};
    stamp();
    if (auto s = install::io::save_manifest(home, manifest); !s) {
        ApplyFailure f;
        f.error = s.error();
        f.rolled_back = true;
        return std::unexpected(std::move(f));
    }
    return Messages{};
}

}  // namespace qm::install
