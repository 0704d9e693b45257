#include "core/install/uninstall_plan.hpp"

#include <cerrno>
#include <map>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/install/apps.hpp"
#include "core/install/edit_json.hpp"
#include "core/install/edit_text.hpp"
#include "core/install/edit_toml.hpp"
#include "core/install/fingerprint.hpp"
#include "core/install/manifest.hpp"
#include "core/install/plan.hpp"

namespace qm::install {

namespace {

constexpr const char* why_restore = "restore what was there before install";
constexpr const char* why_unchanged = "unchanged since install; restore the saved bytes";
constexpr const char* why_edited = "edited since install; remove only quiltmark' part";

// An absolute path strictly below `folder`, written plainly (no "." or ".."
// part, no doubled or final slash), so that what it names is what it says.
bool below(std::string_view path, std::string_view folder) {
    return path.starts_with('/') && path == files::normalise(path) && files::within(folder, path) &&
           !files::same_path(folder, path);
}

struct Planning {
    const std::string& home;
    const Probe& probe;
    const BackupReader& read_backup;
    const Reach& reach;
    std::vector<UndoOp> steps;

    void note(std::string text) { steps.push_back(undo_op::Note{std::move(text)}); }
    // The install's part stays where it is, or the saved bytes are still
    // owed: the manifest and the backups must outlive this run.
    void left(std::string text) { steps.push_back(undo_op::Note{std::move(text), true}); }

    // The record's backup, read at most once: the check against it and the
    // step that restores or strips with it share the bytes, so a large file
    // is not read twice, nor a backup that cannot be read reported twice.
    const Record* backup_of = nullptr;
    std::optional<std::string> backup_bytes;
    std::optional<std::string>& backup(const Record& r) {
        if (backup_of != &r) {
            backup_bytes = read_backup(r.before.backup);
            backup_of = &r;
        }
        return backup_bytes;
    }

    // The path holds what was there before the first install touched it:
    // nothing is left to undo (an install that stopped before its change, or
    // an uninstall that got this far before).
    bool as_before(const Record& r, const Entry& now) {
        switch (r.before.tag) {
            case Before::Tag::Missing: return now.kind == Entry::Kind::Missing;
            case Before::Tag::File: {
                if (now.kind != Entry::Kind::File || (now.mode & 07777) != r.before.mode) return false;
                const auto& bytes = backup(r);
                return bytes && *bytes == now.bytes;
            }
            case Before::Tag::Link: return now.kind == Entry::Kind::Link && now.target == r.before.target;
            case Before::Tag::Dir: return false;
        }
        return false;
    }

    // The path still holds what the install left there, by the recorded hash
    // of a file's bytes or a link's target. A link recorded without a hash
    // is taken on its kind alone; a file never is.
    bool as_installed(const Record& r, const Entry& now) const {
        if (r.kind == Kind::Symlink)
            return now.kind == Entry::Kind::Link && (!r.after_sha256 || sha256_hex(now.target) == *r.after_sha256);
        return now.kind == Entry::Kind::File && r.after_sha256 && sha256_hex(now.bytes) == *r.after_sha256;
    }

    // `at` is where the record's path leads now: itself, or the file a final
    // link of a shared file names.
    void back_to_before(const Record& r, const Entry& now, const char* why) { back_to_before(r, r.path, now, why); }
    void back_to_before(const Record& r, const std::string& at, const Entry& now, const char* why) {
        switch (r.before.tag) {
            case Before::Tag::Missing:
                if (now.kind != Entry::Kind::Missing) steps.push_back(undo_op::Remove{at});
                break;
            case Before::Tag::File:
                if (auto& bytes = backup(r)) {
                    // The bytes move into the step: nothing is left to share.
                    steps.push_back(undo_op::Restore{at, std::move(*bytes), r.before.mode, why});
                    backup_of = nullptr;
                } else {
                    left(r.path + ": backup " + r.before.backup + " is missing; left as is");
                }
                break;
            case Before::Tag::Link: steps.push_back(undo_op::Relink{at, r.before.target}); break;
            case Before::Tag::Dir: note(r.path + " was a directory before install; left as is"); break;
        }
    }

    // The installer's part out of a file the user shares with it; the
    // earlier text is the file before the first install, when there was one.
    Result<std::string> strip(Undo undo, std::string_view text, std::optional<std::string_view> e) {
        switch (undo) {
            case Undo::ClaudeSettings: return strip_hooks_text(text, e, true);
            case Undo::CodexHooks: return strip_hooks_text(text, e, false);
            case Undo::CodexToml: return codex_toml_strip(text);
            case Undo::Ghostty: return ghostty_strip(text);
            case Undo::LoginRc: return login_rc_strip(text);
            case Undo::ClaudeJson: return claude_json_strip(text, e);
            case Undo::Owned: break;
        }
        return std::string(text);
    }

    void owned(const Record& r) {
        Entry now = probe(r.path);
        if (now.kind == Entry::Kind::Other && now.error) {
            left(r.path + " cannot be read (" + os_error(now.error) + "); left as is");
            return;
        }
        if (as_before(r, now)) return;
        // Whatever took the place of what the install made is the user's:
        // neither removed nor overwritten. Only a path left empty is put back.
        if (now.kind != Entry::Kind::Missing && !as_installed(r, now)) {
            if (r.kind == Kind::File && !r.after_sha256)
                note(r.path + " has no recorded hash; left as is");
            else
                note(r.path + " changed since install; left as is");
            return;
        }
        back_to_before(r, now, why_restore);
    }

    void shared(const Record& r) {
        std::string at = r.path;
        Entry now = probe(r.path);
        if (now.kind == Entry::Kind::Link) {
            // Install writes through a final link that stays in the home
            // folder (a dotfile moved into a dotfiles folder and linked
            // back), and so does uninstall.
            Resolved found = resolve_entry(r.path, probe);
            if (int err = !below(found.path, home) ? EXDEV : reach ? reach(found.path) : 0) {
                if (err == EXDEV) left(r.path + " leads outside the home folder; left as is");
                else left(r.path + " cannot be read (" + os_error(err) + "); left as is");
                return;
            }
            at = std::move(found.path);
            now = std::move(found.entry);
        }
        if (now.kind == Entry::Kind::Other && now.error) {
            left(at + " cannot be read (" + os_error(now.error) + "); left as is");
            return;
        }
        if (now.kind != Entry::Kind::File) {
            note(r.path + " is gone; nothing to undo");
            return;
        }
        if (as_before(r, now)) return;
        if (!r.edited && r.after_sha256 && *r.after_sha256 == sha256_hex(now.bytes)) {
            back_to_before(r, at, now, why_unchanged);
            return;
        }
        // The plain-text editors work on bytes (their markers are ASCII), so
        // a user's Latin-1 line stays as it is; the JSON and TOML ones need
        // UTF-8, and rewriting a file that is not would change the user's bytes.
        bool structured = r.undo != Undo::Ghostty && r.undo != Undo::LoginRc;
        if (structured && !is_valid_utf8(now.bytes)) {
            left(r.path + " is not valid UTF-8; left as is");
            return;
        }
        std::optional<std::string_view> earlier;
        if (r.before.tag == Before::Tag::File)
            if (const auto& bytes = backup(r)) earlier = *bytes;
        auto stripped = strip(r.undo, now.bytes, earlier);
        if (!stripped) {
            left(r.path + ": " + stripped.error() + "; left as is");
            return;
        }
        if (*stripped == now.bytes) return;
        steps.push_back(undo_op::Restore{at, std::move(*stripped), now.mode, why_edited});
    }

    // Only a companion app in the application data folder, still a folder
    // whose executable is the one the install placed (when its hash was
    // recorded) and holding nothing the install did not place, is removed
    // with everything in it, and with what the app made beside itself while
    // it ran.
    void bundle(const Record& r) {
        if (r.before.tag != Before::Tag::Missing) {
            note(r.path + " existed before install; left in place");
            return;
        }
        Entry now = probe(r.path);
        bool app = r.path.ends_with(".app") && files::parent(r.path) == install::io::app_data_dir(home);
        if (app) aside_of(r.path);
        if (now.kind != Entry::Kind::Missing) {
            if (now.kind != Entry::Kind::Dir || !app) {
                note(r.path + " is not the app the install made; left as is");
                return;
            }
            if (r.after_sha256) {
                Entry exe = probe(helpers::executable(r.path));
                if (exe.kind != Entry::Kind::File || sha256_hex(exe.bytes) != *r.after_sha256) {
                    note(r.path + " changed since install; left as is");
                    return;
                }
            }
            // Listed from the disk itself: the probe reads one path at a time.
            auto extra = helpers::unplaced_entry(r.path);
            if (!extra) {
                left(r.path + " cannot be read (" + extra.error() + "); left as is");
                return;
            }
            if (*extra) {
                note(r.path + " holds files the install did not place (" + **extra + "); left as is");
                return;
            }
            steps.push_back(undo_op::RemoveDir{r.path});
        }
        if (!app) return;
        for (const auto& made : helpers::made_beside(r.path)) {
            aside_of(made);
            if (probe(made).kind == Entry::Kind::Dir) steps.push_back(undo_op::RemoveDir{made});
        }
    }

    // What an uninstall that stopped part-way had renamed aside to remove.
    void aside_of(const std::string& folder) {
        std::string aside = install::io::install_tmp(folder);
        if (probe(aside).kind == Entry::Kind::Dir) steps.push_back(undo_op::RemoveDir{aside});
    }
};

}  // namespace

std::vector<UndoOp> plan_uninstall(const Manifest& manifest, const std::string& home, const Probe& probe,
                                   const BackupReader& read_backup, const Reach& reach) {
    Planning p{home, probe, read_backup, reach, {}, nullptr, {}};
    // A manifest is only a file: a path in it that leaves the home folder,
    // by its text or through a linked folder, is not the install's to touch.
    std::map<std::string, int> away;
    for (const auto& r : manifest.records)
        if (!away.contains(r.path)) away[r.path] = !below(r.path, home) ? EXDEV : reach ? reach(r.path) : 0;
    auto ours = [&](const Record& r) { return away.at(r.path) == 0; };
    for (const auto& r : manifest.records)
        if (r.kind == Kind::Launchd && ours(r)) p.steps.push_back(undo_op::Bootout{r.label.value_or(""), r.path});
    for (auto it = manifest.records.rbegin(); it != manifest.records.rend(); ++it) {
        const Record& r = *it;
        if (int err = away.at(r.path)) {
            if (err == EXDEV) p.left(r.path + " is outside the home folder; left as is");
            else p.left(r.path + " cannot be read (" + os_error(err) + "); left as is");
            continue;
        }
        switch (r.kind) {
            case Kind::Launchd:
            case Kind::Dir: break;
            case Kind::Bundle: p.bundle(r); break;
            case Kind::File:
            case Kind::Symlink:
                if (r.undo == Undo::Owned) p.owned(r);
                else p.shared(r);
                break;
        }
    }
    for (auto it = manifest.records.rbegin(); it != manifest.records.rend(); ++it)
        if (it->kind == Kind::Dir && ours(*it)) p.steps.push_back(undo_op::Rmdir{it->path});
    return p.steps;
}

}  // namespace qm::install
