#include "core/install/uninstall_plan.hpp"

#include "core/base/text.hpp"
#include "core/install/edit_json.hpp"
#include "core/install/edit_text.hpp"
#include "core/install/edit_toml.hpp"
#include "core/install/fingerprint.hpp"

namespace qm::install {

namespace {

constexpr const char* why_restore = "restore what was there before install";
constexpr const char* why_unchanged = "unchanged since install; restore the saved bytes";
constexpr const char* why_edited = "edited since install; remove only quiltmark' part";

struct Planning {
    const Probe& probe;
    const BackupReader& read_backup;
    std::vector<UndoOp> steps;

    void note(std::string text) { steps.push_back(undo_op::Note{std::move(text)}); }

    void back_to_before(const Record& r, const char* why) {
        switch (r.before.tag) {
            case Before::Tag::Missing:
                if (probe(r.path).kind != Entry::Kind::Missing) steps.push_back(undo_op::Remove{r.path});
                break;
            case Before::Tag::File:
                if (auto bytes = read_backup(r.before.backup))
                    steps.push_back(undo_op::Restore{r.path, std::move(*bytes), r.before.mode, why});
                else
                    note(r.path + ": backup " + r.before.backup + " is missing; left as is");
                break;
            case Before::Tag::Link: steps.push_back(undo_op::Relink{r.path, r.before.target}); break;
            case Before::Tag::Dir: note(r.path + " was a directory before install; left as is"); break;
        }
    }

    // The installer's part out of a file the user shares with it; the
    // earlier text is the file before the first install, when there was one.
    Result<std::string> strip(Undo undo, std::string_view text, const std::optional<std::string>& earlier) {
        std::optional<std::string_view> e;
        if (earlier) e = *earlier;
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

    void owned_file(const Record& r) {
        // A file the user edited after the install is theirs now: neither
        // removed nor overwritten with the old bytes.
        if (r.kind == Kind::File && r.after_sha256) {
            Entry now = probe(r.path);
            if (now.kind == Entry::Kind::File && sha256_hex(now.bytes) != *r.after_sha256) {
                note(r.path + " changed since install; left as is");
                return;
            }
        }
        back_to_before(r, why_restore);
    }

    void shared_file(const Record& r) {
        Entry now = probe(r.path);
        if (now.kind != Entry::Kind::File) {
            note(r.path + " is gone; nothing to undo");
            return;
        }
        if (r.after_sha256 && *r.after_sha256 == sha256_hex(now.bytes)) {
            back_to_before(r, why_unchanged);
            return;
        }
        std::optional<std::string> earlier;
        if (r.before.tag == Before::Tag::File)
            if (auto bytes = read_backup(r.before.backup)) earlier = lossy_utf8(*bytes);
        auto stripped = strip(r.undo, lossy_utf8(now.bytes), earlier);
        if (!stripped) {
            note(r.path + ": " + stripped.error() + "; left as is");
            return;
        }
        if (*stripped == now.bytes) return;
        steps.push_back(undo_op::Restore{r.path, std::move(*stripped), now.mode, why_edited});
    }
};

}  // namespace

std::vector<UndoOp> plan_uninstall(const Manifest& manifest, const Probe& probe, const BackupReader& read_backup) {
    Planning p{probe, read_backup, {}};
    for (const auto& r : manifest.records)
        if (r.kind == Kind::Launchd) p.steps.push_back(undo_op::Bootout{r.label.value_or(""), r.path});
    for (auto it = manifest.records.rbegin(); it != manifest.records.rend(); ++it) {
        const Record& r = *it;
        switch (r.kind) {
            case Kind::Launchd:
            case Kind::Dir: break;
            case Kind::Bundle:
                if (r.before.tag != Before::Tag::Missing)
                    p.note(r.path + " existed before install; left in place");
                else if (probe(r.path).kind != Entry::Kind::Missing)
                    p.steps.push_back(undo_op::RemoveDir{r.path});
                break;
            case Kind::File:
            case Kind::Symlink:
                if (r.undo == Undo::Owned) p.owned_file(r);
                else p.shared_file(r);
                break;
        }
    }
    for (auto it = manifest.records.rbegin(); it != manifest.records.rend(); ++it)
        if (it->kind == Kind::Dir) p.steps.push_back(undo_op::Rmdir{it->path});
    return p.steps;
}

}  // namespace qm::install
