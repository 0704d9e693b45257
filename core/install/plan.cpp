/*
 * Turns the environment and the chosen components into an install Plan. plan_install runs fixed
 * steps in order; each step probes the disk through a Probe and adds folders, writes, links,
 * builds and agent loads to one Planner, or adds a note where it leaves something alone. Shared
 * config files are merged, not replaced, and are first followed through links with resolve_entry
 * so that the real file is what gets written. The last step reads every file that may name an old
 * script path, taking the text from the plan or the Planner's unchanged cache when it can, and
 * plans a forwarding shim for each name it finds. The file also builds the prerequisite checklist
 * and the list of files that may name those scripts.
 */
#include "core/install/plan.hpp"

#include <algorithm>
#include <deque>
#include <dirent.h>
#include <sys/stat.h>

#include "core/base/files.hpp"
#include "core/base/host.hpp"
#include "core/base/text.hpp"
#include "core/install/apps.hpp"
#include "core/install/edit_json.hpp"
#include "core/install/edit_text.hpp"
#include "core/install/edit_toml.hpp"
#include "core/install/launchd.hpp"
#include "core/install/systemd.hpp"
#include "core/install/manifest.hpp"

namespace qm::install {

using install::io::Entry;
using K = Entry::Kind;

// Each row holds a script name, the qm to exec (an environment override, else ~/.local/bin/qm) and
// the arguments to pass on. The tick row is empty because its body is the fixed tick_body.
// shims_needed uses this order as the index into its hit vector.
const std::array<Shim, 19> SHIMS = {{
    {"qm-attention.sh", "${QM_ATTENTION_QM:-$HOME/.local/bin/qm}", R"(attention door --script "$0" "$@")"},
    {"qm-attention-tick.sh", "", ""},
    {"qm-progress.sh", "${QM_ATTENTION_QM:-$HOME/.local/bin/qm}", "attention hook progress"},
    {"qm-codex-notify.sh", "${QM_ATTENTION_QM:-$HOME/.local/bin/qm}", R"(attention hook codex-notify "$@")"},
    {"qm-talk.sh", "${QM_TALK_EXEC:-$HOME/.local/bin/qm}", R"(talk "$@")"},
    {"qm-snap.sh", "${QM_SNAP_QM:-$HOME/.local/bin/qm}", R"(snap "$@")"},
    {"qm-jump.sh", "${QM_JUMP_QM:-$HOME/.local/bin/qm}", R"(jump "$@")"},
    {"qm-keys.sh", "${QM_ATTENTION_QM:-$HOME/.local/bin/qm}", R"(keys "$@")"},
    {"qm-files.sh", "${QM_FILES_QM:-$HOME/.local/bin/qm}", R"(files "$@")"},
    {"qm-bottom.sh", "${QM_BOTTOM_QM:-${QM_ATTENTION_QM:-$HOME/.local/bin/qm}}", R"(bottom "$@")"},
    {"qm-viewing.sh", "${QM_ATTENTION_QM:-$HOME/.local/bin/qm}", R"(viewing "$@")"},
    {"tmux-pane-shim.sh", "${QM_ATTENTION_QM:-$HOME/.local/bin/qm}", R"(tmux-shim "$@")"},
    {"qm-size.sh", "${QM_SIZE_QM:-${QM_ATTENTION_QM:-$HOME/.local/bin/qm}}", R"(size "$@")"},
    {"qm-grab.sh", "${QM_ATTENTION_QM:-$HOME/.local/bin/qm}", R"(grab "$@")"},
    {"qm-dictate.sh", "${QM_DICTATE_QM:-$HOME/.local/bin/qm}", R"(dictate "$@")"},
    {"qm-focus.sh", "${QM_ATTENTION_QM:-$HOME/.local/bin/qm}", R"(pane-lock "$@")"},
    {"qm-repaint.sh", "${QM_ATTENTION_QM:-$HOME/.local/bin/qm}", R"(repaint "$@")"},
    {"worktree-create.sh", "${QM_ATTENTION_QM:-$HOME/.local/bin/qm}", R"(worktree create "$@")"},
    {"worktree-remove.sh", "${QM_ATTENTION_QM:-$HOME/.local/bin/qm}", R"(worktree remove "$@")"},
}};

namespace {

// Shipped once and never changed: launchd registers this exact file, and
// every change to it raises macOS's background-activity alert again.
constexpr std::string_view tick_body =
    "#!/bin/sh\n"
    "# qm-attention-tick.sh: the program the com.quiltmark.attention-tick launch agent runs.\n"
    "# Keep this file byte for byte as it is. macOS Background Task Management\n"
    "# posts a persistent \"App Background Activity\" alert each time the\n"
    "# executable of a registered agent changes, and that alert holds back every\n"
    "# banner queued behind it. Change what it runs in qm, never here.\n"
    "exec \"$HOME/.claude/scripts/qm-attention.sh\" status\n";

constexpr std::string_view app_build_command = "cmake --build build --target quiltmark";
constexpr std::string_view ghostty_site = "https://ghostty.org/download";
constexpr std::string_view claude_install = "curl -fsSL https://claude.ai/install.sh | bash";

std::string join(std::string_view a, std::string_view b) { return files::join(a, b); }

std::string home_path(const Env& env, std::string_view rel) { return join(env.home, rel); }

// Follows links, so a link to a folder counts as a folder.
bool is_dir(const Probe& probe, const std::string& path) { return resolve_entry(path, probe).entry.kind == K::Dir; }

// The latest planned write for a path, if any.
const Change* planned_write(const Plan& plan, const std::string& path) {
    // Searched from the back so the latest write to a path wins. Paths are matched with same_path
    // rather than by string equality.
    for (auto it = plan.changes.rbegin(); it != plan.changes.rend(); ++it)
        if (std::holds_alternative<op::Write>(it->op) && files::same_path(it->path, path)) return &*it;
    return nullptr;
}

// After a write, this tells whether the write itself was planned: the plan may also have grown by
// parent folders.
bool last_change_is(const Plan& plan, const std::string& path) {
    return !plan.changes.empty() && files::same_path(plan.changes.back().path, path);
}

// A file that is there but could not be read says so, rather than passing
// for a missing file or a folder.
bool unreadable(const Entry& e) { return e.kind == K::Other && e.error != 0; }
std::string cannot_read(const Entry& e) { return "cannot be read (" + os_error(e.error) + ")"; }

// A write over a folder or anything else that is not a file would need a
// backup the installer cannot take: a note, and the entry stays.
void put(Planner& pl, const std::string& path, std::string bytes, std::optional<uint32_t> mode, Undo undo,
         std::string why, Entry e) {
    // An unreadable entry also has kind Other, so it is tested first to get the more exact note.
    if (unreadable(e)) {
        pl.note(path + " " + cannot_read(e) + "; left alone");
        return;
    }
    if (e.kind == K::Dir || e.kind == K::Other) {
        pl.note(path + " is not a file; left alone");
        return;
    }
    pl.write(path, std::move(bytes), mode, undo, std::move(why), std::move(e));
}

// Probes the path, then applies the same checks.
void put(Planner& pl, const std::string& path, std::string bytes, std::optional<uint32_t> mode, Undo undo,
         std::string why) {
    Entry e = pl.probe(path);
    put(pl, path, std::move(bytes), mode, undo, std::move(why), std::move(e));
}

// ["a","b"] gives "a; b"; an empty list gives "".
std::string join_reasons(const std::vector<std::string>& reasons) {
    std::string out;
    for (const auto& r : reasons) {
        if (!out.empty()) out += "; ";
        out += r;
    }
    return out;
}

// A fragment from the source folder with "__HOME__" filled in: its text and
// the value parsed from it.
struct Fragment {
    std::string text;
    json::Json value;
};
// Reads dotfiles/<name> from the source folder, fills in the home, then parses. A parse failure is
// labelled internal because the fragment comes from the source folder.
Result<Fragment> json_fragment(const Env& env, const Probe& probe, std::string_view name) {
    auto bytes = source_file(env.source, probe, "dotfiles/" + std::string(name));
    if (!bytes) return bytes.error();
    auto filled = fill_home_json(*bytes, env.home);
    if (!filled) return filled.error();  // the home folder, not the fragment
    auto v = json::parse(*filled);
    if (!v) return v.context("internal: " + std::string(name) + " is not valid JSON: ");
    return Fragment{std::move(*filled), std::move(*v)};
}

// A JSON file qm merges its part into: `fresh()` where there is none, its
// bytes merged where it is a file. Anything else stops the plan: the file is
// shared with the tools that own it, so it cannot be skipped with a note.
template <class Fresh, class Merge>
Result<std::string> merged_text(const std::string& p, const Entry& e, Fresh&& fresh, Merge&& merge) {
    // A missing file gets fresh(), a regular file gets merge(), and anything else returns a
    // failure that plan_install passes up, ending the whole plan.
    if (e.kind == K::Missing) return fresh();
    if (e.kind == K::File) {
        auto merged = merge(std::string_view(e.bytes));
        // The merge error gets the path in front and "; left alone" after it.
        if (!merged) return merged.context(p + ": ", "; left alone");
        return merged;
    }
    if (unreadable(e)) return fail(p + " " + cannot_read(e));
    return fail(p + " is not a file");
}

// ~/.codex/config.toml: codex's notify line and, with mcp, qm's MCP table.
void plan_codex_toml(Planner& pl, const Env& env, const Probe& probe, const std::string& qm, bool codex_dir) {
    // Resolved through links so the write reaches the file a link names. Two edits are chained on
    // one text: the notify insertion, then the MCP table added to its result. If notify is the
    // user's own and MCP is wanted, there is one write carrying only the MCP reason.
    auto [p, e] = resolve_entry(home_path(env, ".codex/config.toml"), probe);
    std::vector<std::string> reasons;
    std::optional<std::string> text;
    if (e.kind == K::File) {
        auto edit = codex_toml_insert(e.bytes, qm);
        if (!edit) {
            pl.note("~/.codex/config.toml " + edit.error() + "; left alone, so codex notify is not wired");
        } else if (edit->kind == NotifyEdit::Kind::UserSetsNotify) {
            pl.note("~/.codex/config.toml already sets notify; left alone. Set it to " + codex_notify_value(qm) +
                    " by hand to get codex chimes.");
        } else if (edit->kind == NotifyEdit::Kind::Inserted) {
            text = std::move(edit->text);
            reasons.emplace_back("codex notify -> qm attention hook codex-notify (the add side)");
        }
    } else if (unreadable(e)) {
        pl.note("~/.codex/config.toml " + cannot_read(e) + "; codex notify not wired");
        return;
    } else {
        // Any other entry, missing or a folder, falls here. The MCP step can still produce text;
        // put then creates a missing file, or only notes one that is not a file.
        pl.note("no ~/.codex/config.toml: codex notify not wired");
    }
    if (pl.plan.components.contains(Component::Mcp) && codex_dir) {
        // The MCP edit starts from the notify result if there is one, else the file's bytes, else
        // an empty text.
        std::string_view current = text ? *text : e.kind == K::File ? std::string_view(e.bytes) : "";
        auto edit = codex_mcp_insert(current, qm);
        if (!edit) {
            pl.note("~/.codex/config.toml " + edit.error() + "; left alone, so codex does not get qm's MCP server");
        } else if (*edit) {
            text = std::move(**edit);
            reasons.emplace_back("codex MCP server: qm mcp");
        }
    }
    if (text) put(pl, p, std::move(*text), std::nullopt, Undo::CodexToml, join_reasons(reasons), std::move(e));
    else if (e.kind == K::File) pl.unchanged.insert_or_assign(p, std::move(e.bytes));  // for the shim search
}

// Only a regular file or a missing entry goes on, with nullopt passed for a missing file. A
// conflict is reported in the file's own words, and other errors as what the file is.
void plan_claude_json(Planner& pl, const Env& env, const Probe& probe, const std::string& qm) {
    auto [p, e] = resolve_entry(home_path(env, ".claude.json"), probe);
    std::optional<std::string_view> current;
    if (e.kind == K::File) {
        current = e.bytes;
    } else if (unreadable(e)) {
        pl.note("~/.claude.json " + cannot_read(e) + "; Claude Code does not get qm's MCP server");
        return;
    } else if (e.kind != K::Missing) {
        pl.note("~/.claude.json is not a file; Claude Code does not get qm's MCP server");
        return;
    }
    auto edit = claude_json_insert(current, qm);
    if (!edit) {
        if (edit.error().kind == Errc::conflict) pl.note("~/.claude.json " + edit.error() + "; left alone");
        else pl.note("~/.claude.json is " + edit.error() + "; left alone, so Claude Code does not get qm's MCP server");
        return;
    }
    // A nullopt edit means qm's server is already there, and nothing is planned.
    if (*edit)
        pl.write(p, std::move(**edit), std::nullopt, Undo::ClaudeJson, "Claude Code MCP server: qm mcp (user scope)",
                 std::move(e));
}

// Unlike the toml step, a bad hooks file stops the whole plan, because merged_text fails on
// anything that is not a file.
Status plan_codex_hooks(Planner& pl, const Env& env, const Probe& probe, bool codex_dir) {
    if (!codex_dir) {
        pl.note("no ~/.codex: codex clear hook not wired");
        return {};
    }
    auto frag = json_fragment(env, probe, "codex-hooks-fragment.json");
    if (!frag) return frag.error();
    auto [p, e] = resolve_entry(home_path(env, ".codex/hooks.json"), probe);
    auto text = merged_text(
        p, e, [&] { return std::move(frag->text); },  // the fragment as it stands, not re-printed
        [&](std::string_view bytes) { return merge_hooks_text(bytes, frag->value); });
    if (!text) return text.error();
    size_t before = pl.plan.changes.size();
    pl.write(p, std::move(*text), std::nullopt, Undo::CodexHooks, "codex clears the queue on submit", std::move(e));
    // The plan also grows by parent folders, so the note is added only when the last change is
    // this path. An unchanged file plans nothing and gets no note.
    if (pl.plan.changes.size() != before && last_change_is(pl.plan, p))
        pl.note("codex will ask to trust the changed hook once, at its next start");
    return {};
}

// An app has a source in a checkout (notify/<name><ext>) or a release
// bundle (Contents/Helpers/<name>.app).
bool app_has_source(const helpers::HelperSpec& spec, const Env& env, const Probe& probe) {
    // Followed through links, as the build and the copy will follow them.
    std::string file = helpers::source_file(spec, env.source);
    // A source file for a checkout, or a built .app folder in the bundle's Helpers, is enough.
    return resolve_entry(file, probe).entry.kind == K::File ||
           is_dir(probe, join(helpers::helpers_dir(env.source), std::string(spec.name) + ".app"));
}

// Notify is rebuilt when env.notify_stale is set or the app is missing; the pill is built only
// when it is missing. mkdirs comes first so the apps folder exists before each build. A missing
// pill source is skipped without a note.
void plan_apps(Planner& pl, const Env& env, const Probe& probe) {
    std::string apps = home_path(env, install::io::app_data_rel);
    const auto& notify = helpers::notify_spec;
    const auto& pill = helpers::pill_spec;
    if (!app_has_source(notify, env, probe)) {
        pl.note("notify: neither notify/QuiltmarkNotify (a checkout) nor Contents/Helpers (a release bundle) is "
                "here; skipped");
    } else {
        std::string a = join(apps, "QuiltmarkNotify.app");
        Entry found = probe(a);
        if (env.notify_stale || found.kind == K::Missing) {
            pl.mkdirs(apps);
            pl.plan.changes.push_back(Change{a, op::Build{"QuiltmarkNotify", env.source}, std::move(found),
                                             "branded banners and the chime", Undo::Owned});
        }
    }
    if (app_has_source(pill, env, probe)) {
        std::string b = join(apps, "QuiltmarkPill.app");
        if (probe(b).kind == K::Missing) {
            pl.mkdirs(apps);
            pl.plan.changes.push_back(Change{b, op::Build{"QuiltmarkPill", env.source}, Entry::missing(),
                                             "the pill: which pane is waiting, at the top of the terminal",
                                             Undo::Owned});
        }
    }
}

Status plan_claude_settings(Planner& pl, const Env& env, const Probe& probe) {
    auto frag = json_fragment(env, probe, "claude-settings-fragment.json");
    if (!frag) return frag.error();
    const auto& sel = pl.plan.components;
    // filter_fragment gets which of worktree and skip-permission-prompt are selected. A new file
    // gets the filtered fragment pretty-printed.
    FragmentFilter selected{.worktree = sel.contains(Component::Worktree),
                            .skip_permission_prompt = sel.contains(Component::SkipPermissionPrompt)};
    json::Json filtered = filter_fragment(std::move(frag->value), selected);
    // Read once: the merge, the write's comparison and the plan's `before` share it.
    auto [p, e] = resolve_entry(home_path(env, ".claude/settings.json"), probe);
    auto text = merged_text(
        p, e, [&] { return pretty(filtered); },
        [&](std::string_view bytes) { return merge_settings_text(bytes, filtered); });
    if (!text) return text.error();
    pl.write(p, std::move(*text), std::nullopt, Undo::ClaudeSettings, "Claude Code hooks for the attention queue",
             std::move(e));
    return {};
}

// Failures here stop the plan. ghostty_apply gets nullopt for a missing file, so it can write a
// new one.
Status plan_ghostty(Planner& pl, const Env& env, const Probe& probe) {
    auto [p, e] = resolve_entry(home_path(env, ".config/ghostty/config"), probe);
    auto block = source_file(env.source, probe, "dotfiles/ghostty-keybinds-fragment.txt");
    if (!block) return block.error();
    std::optional<std::string_view> current;
    if (e.kind == K::File) current = e.bytes;
    else if (unreadable(e)) return fail(p + " " + cannot_read(e));
    else if (e.kind != K::Missing) return fail(p + " is not a file");
    auto text = ghostty_apply(current, *block);
    if (!text) return text.context(p + ": ");
    pl.write(p, std::move(*text), std::nullopt, Undo::Ghostty, "Ghostty keybinds tmux can intercept", std::move(e));
    return {};
}

void plan_login_rc(Planner& pl, const Env& env, const Probe& probe, const std::string& shell) {
    Resolved found;
    // zsh always uses .zprofile and bash on macOS uses .bash_profile, whether or not the file
    // exists. Any other shell gets only a note.
    if (shell == "zsh") {
        found = resolve_entry(home_path(env, ".zprofile"), probe);
    } else if (shell == "bash" && host::is_macos) {
        found = resolve_entry(home_path(env, ".bash_profile"), probe);
    } else if (shell == "bash") {
        // Login bash reads the first of these it can open and skips a link to
        // nothing. Debian's .profile is what sources .bashrc, so a new
        // .bash_profile or .bash_login would hide both: a new rc is .profile,
        // the last of them.
        for (const char* name : {".bash_profile", ".bash_login", ".profile"}) {
            found = resolve_entry(home_path(env, name), probe);
            if (found.entry.kind != K::Missing) break;
        }
    } else {
        pl.note("unknown shell '" + shell +
                R"(': add 'export PATH="$HOME/.local/bin:$PATH"' to your login-shell rc yourself)");
        return;
    }
    // Planned even when the rc needs no change.
    pl.mkdirs(home_path(env, ".local/bin"));
    auto& [r, e] = found;
    // The editors read the file's bytes in place; only a changed text is new.
    std::optional<std::string_view> current;
    if (e.kind == K::File) current = e.bytes;
    std::optional<std::string> text;
    std::vector<std::string> reasons;
    if (auto t = login_rc_apply(current)) {
        text = std::move(*t);
        reasons.emplace_back("~/.local/bin on PATH for login shells (tmux panes are login shells)");
    }
    if (pl.plan.components.contains(Component::Completions) && shell == "zsh" && env.completion) {
        // The fpath edit starts from the PATH-edited text if there is one, so both edits land in
        // one write.
        if (auto t = login_rc_fpath_apply(text ? std::string_view(*text) : current.value_or(""))) {
            text = std::move(*t);
            reasons.emplace_back("zsh finds qm's completion");
        }
    }
    // text is set whenever reasons is non-empty. put rather than write is used, so a folder or an
    // unreadable entry at the rc becomes a note.
    if (!reasons.empty())
        put(pl, r, std::move(*text), std::nullopt, Undo::LoginRc, join_reasons(reasons), std::move(e));
}

// One file of a launch agent: its path, its text and why it is written.
struct AgentFile {
    std::string path;
    std::string text;
    std::string why;
};

// The files of the tick or the dictation watcher in the host's form; the
// last is the one a load names (the plist, or the unit to enable).
std::vector<AgentFile> agent_files(const Env& env, std::string_view label) {
    const std::string l(label);
    const bool tick = label == tick_label;
    // launchd gets one plist. For systemd the tick has a service and then a timer, so the timer is
    // what gets loaded.
    if (env.agents == launchd::Form::Launchd) {
        std::string plist = launchd::plist_path(env.home, l);
        if (tick) return {{plist, launchd::tick_plist(l, env.home), "60s attention tick LaunchAgent"}};
        return {{plist, launchd::dictate_plist(l, env.home), "voice-submit watcher LaunchAgent"}};
    }
    if (tick)
        return {{systemd::unit_path(env.home, l + ".service"), systemd::tick_service(env.home),
                 "60s attention tick (systemd user service)"},
                {systemd::unit_path(env.home, l + ".timer"), systemd::tick_timer(),
                 "60s attention tick (systemd user timer)"}};
    return {{systemd::unit_path(env.home, l + ".service"), systemd::dictate_service(env.home),
             "voice-submit watcher (systemd user service)"}};
}

// The agent's files, then its load: the plan's only way to load an agent.
void plan_agent(Planner& pl, const Env& env, std::string_view label) {
    // Each file is written 0644 through put. agent_files returns at least one file on every
    // branch, so paths.back() always exists.
    std::vector<std::string> paths;
    for (auto& f : agent_files(env, label)) {
        put(pl, f.path, std::move(f.text), 0644, Undo::Owned, f.why);
        paths.push_back(std::move(f.path));
    }
    launchd::plan_load(pl, env.loaded, paths, paths.back(), std::string(label));
}

void plan_dictate(Planner& pl, const Env& env, const Probe& probe) {
    // Without the app, nothing about the watcher is planned. The settings notes appear only when
    // its settings file is a regular file.
    if (!env.murmur) {
        pl.note("dictate: Murmur.app not installed; scripts copied, watcher not loaded");
        return;
    }
    pl.mkdirs(home_path(env, ".claude/qm-dictate"));
    plan_agent(pl, env, dictate_label);
    Entry s = probe(home_path(env, "Library/Application Support/Murmur/settings.json"));
    if (s.kind == K::File) {
        if (!json_flag_true(s.bytes, "logsTranscripts"))
            pl.note("Murmur: turn ON 'log transcripts'; the watcher has no other trigger");
        if (!json_flag_true(s.bytes, "pressReturnAfterInsert"))
            pl.note("Murmur: turn ON 'press return after insert'; otherwise nothing is submitted and the jump is "
                    "skipped");
    }
}

void plan_shims(Planner& pl, const Env& env, const Probe& probe) {
    // Views of the planned bytes, not copies: the plan may hold a large
    // settings file, and nothing is added to the plan until they are searched.
    std::deque<std::string> read;
    std::vector<std::string_view> texts;
    // A path the plan writes or found already as it wants it, and that was
    // no link then, ends a chain of links: it is not read again only to learn that.
    Probe ends = [&](const std::string& path) {
        // Returns a placeholder file entry, so resolve_entry stops here. A planned write whose
        // before was a link is probed for real instead.
        if (const Change* w = planned_write(pl.plan, path); w && w->before.kind != K::Link) return Entry::file({}, 0);
        if (pl.unchanged.contains(path)) return Entry::file({}, 0);
        return probe(path);
    };
    // Each caller is resolved through links. Its text comes first from a planned write (the text
    // as it will be after install), then from unchanged, then from the probe's bytes. The deque
    // keeps those bytes at a fixed place as it grows, so the views in texts stay valid.
    for (const auto& caller : env.shim_callers) {
        auto [r, e] = resolve_entry(caller, ends);
        if (const Change* w = planned_write(pl.plan, r)) {
            texts.push_back(std::get<op::Write>(w->op).bytes);
            continue;
        }
        if (auto kept = pl.unchanged.find(r); kept != pl.unchanged.end()) {
            texts.push_back(kept->second);
            continue;
        }
        if (e.kind == K::File) texts.push_back(read.emplace_back(std::move(e.bytes)));
    }
    std::string scripts = home_path(env, ".claude/scripts");
    auto needed = shims_needed(texts);
    for (const auto& name : needed) {
        std::string p = join(scripts, name);
        // The tick script is never rewritten once it exists, so it stays byte for byte.
        if (name == tick_script && probe(p).kind == K::File) continue;
        put(pl, p, *shim_body(name), 0755, Undo::Owned, "shim for an old caller (decisions/0080)");
    }
    // Every other shim already present as a file is rewritten to its shim body; missing ones are
    // not created. The tick script is skipped here as well.
    for (const auto& s : SHIMS) {
        std::string name(s.name);
        if (needed.contains(name) || name == tick_script) continue;
        std::string p = join(scripts, name);
        if (probe(p).kind == K::File)
            pl.write(p, *shim_body(name), 0755, Undo::Owned,
                     "an earlier install's script, now the shim (decisions/0080)");
    }
}

bool contains_bytes(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// Whether the line holding t[at] (not a blank) is a comment line, as
// `uncommented` tells them.
bool in_comment_line(std::string_view t, size_t at) {
    size_t nl = at == 0 ? std::string_view::npos : t.rfind('\n', at - 1);
    return is_comment_line(t.substr(nl == std::string_view::npos ? 0 : nl + 1));
}

// Follows each byte with a zero byte, so "ab" becomes 'a',0,'b',0: UTF-16 little-endian, correct
// only for ASCII input.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

}  // namespace

// Each row pairs a label with two flags and a hint for getting the thing. The first flag is true
// only for the platform, terminal, tmux and jq rows; the second is whether that fact holds.
std::vector<Check> prereq_checks(const PrereqFacts& f, const Components& selection) {
    std::vector<Check> rows;
    // With no has_tool callback every tool counts as absent.
    auto has = [&](std::string_view t) { return f.has_tool && f.has_tool(t); };
    const host::Words& w = host::words;
    auto install = [&](std::string_view package) { return std::string(w.install) + " " + std::string(package); };
    if (f.os == "linux") {
        // The Linux build opens x-terminal-emulator, else xterm; Debian's xterm package gives both.
        rows.push_back({"a terminal (x-terminal-emulator or xterm)", true,
                        has("x-terminal-emulator") || has("xterm"), install("xterm")});
    } else {
        // On anything but linux, a platform other than macos or an arch other than aarch64 adds a
        // row whose second flag is false.
        if (f.os != "macos") rows.push_back({"macOS", true, false, "quiltmark runs on macOS only"});
        if (f.arch != "aarch64")
            rows.push_back({"Apple Silicon", true, false, "quiltmark is built for Apple Silicon only"});
        rows.push_back({"Ghostty.app in /Applications", true, f.ghostty, "install it from " + std::string(ghostty_site)});
    }
    rows.push_back({"tmux", true, has("tmux"), install("tmux")});
    rows.push_back({"jq (the hooks parse their payload with it)", true, has("jq"), install("jq")});
    rows.push_back({"fzf (the " + std::string(w.palette_key) + " palette; without it the key falls back to tmux's chooser)",
                    false, has("fzf"), install("fzf")});
    // Debian's packages install fd as fdfind and bat as batcat; its package of fd is fd-find.
    auto debian_name = [](std::string_view t) -> std::string_view {
        if (host::is_macos) return t;
        return t == "fd" ? "fdfind" : t == "bat" ? "batcat" : t;
    };
    // Each tool counts as present under its own name or, off macOS, under the renamed binary. Off
    // macOS the hint for fd names fd-find.
    for (std::string_view t : {"fd", "bat", "eza"})
        rows.push_back({std::string(t) + " (the " + w.files_key + " file tree)", false, has(t) || has(debian_name(t)),
                        install(t == "fd" && !host::is_macos ? "fd-find" : t)});
    rows.push_back({"an agent CLI (claude, codex or gemini)", false, has("claude") || has("codex") || has("gemini"),
                    std::string(claude_install)});
    // The compiler row appears only when notify is selected and the apps are not prebuilt.
    if (selection.contains(Component::Notify) && !f.prebuilt_apps)
        rows.push_back({std::string(companion_compiler) + " (the notify component builds with it)", false,
                        has(companion_compiler), w.build_tools});
    if (selection.contains(Component::Dictate))
        rows.push_back({"Murmur.app (the dictate watcher reads its transcript log)", false, f.murmur,
                        "install Murmur, then re-run qm install"});
    return rows;
}

// The tick is checked first because its SHIMS row is empty. A SHIMS name gets a generated sh
// script; for qm-snap.sh it ends in exec "${QM_SNAP_QM:-$HOME/.local/bin/qm}" snap "$@". Any other
// name gives nullopt.
std::optional<std::string> shim_body(std::string_view name) {
    if (name == tick_script) return std::string(tick_body);
    for (const auto& s : SHIMS) {
        if (s.name != name) continue;
        std::string out = "#!/bin/sh\n";
        out += "# " + std::string(name) + ": written by `qm install` (decisions/0080) because something on\n";
        out += "# this machine still names this path. Repoint it at qm and this is never\n";
        out += "# written again.\n";
        out += "exec \"" + std::string(s.program) + "\" " + std::string(s.args) + "\n";
        return out;
    }
    return std::nullopt;
}

std::set<std::string> shims_needed(const std::vector<std::string_view>& caller_texts) {
    // Every needle is the scripts folder and a name: the texts are searched
    // for the folder once and each find is matched against the names, so a
    // large caller file is neither copied without its comments nor scanned
    // once a name. A needle holds no line break, so a find in a comment line
    // is one the text without its comment lines does not have.
    constexpr std::string_view dir = ".claude/scripts/";
    const std::string wide_dir = utf16le(dir);
    std::vector<std::string> wide_names;
    for (const auto& s : SHIMS) wide_names.push_back(utf16le(s.name));
    std::vector<bool> hit(SHIMS.size());
    for (std::string_view t : caller_texts) {
        // Each find of the folder is matched against every name not yet hit. Whether the line is a
        // comment is worked out at most once per find, and only when a name matches. A hit in a
        // comment line leaves hit[k] false, so a later uncommented find can still set it.
        for (size_t at = t.find(dir); at != std::string_view::npos; at = t.find(dir, at + 1)) {
            std::string_view rest = t.substr(at + dir.size());
            std::optional<bool> comment;
            for (size_t k = 0; k < SHIMS.size(); ++k) {
                if (hit[k] || !rest.starts_with(SHIMS[k].name)) continue;
                if (!comment) comment = in_comment_line(t, at);
                hit[k] = !*comment;
            }
        }
        // Wide finds get no comment test: every one counts.
        for (size_t at = t.find(wide_dir); at != std::string_view::npos; at = t.find(wide_dir, at + 1)) {
            std::string_view rest = t.substr(at + wide_dir.size());
            for (size_t k = 0; k < SHIMS.size(); ++k) hit[k] = hit[k] || rest.starts_with(wide_names[k]);
        }
    }
    std::set<std::string> out;
    for (size_t k = 0; k < SHIMS.size(); ++k)
        if (hit[k]) out.emplace(SHIMS[k].name);
    // tick_body execs qm-attention.sh, so needing the tick script means needing that shim too.
    if (out.contains(std::string(tick_script))) out.emplace("qm-attention.sh");
    return out;
}

std::string resolve(const std::string& path, const Probe& probe) { return resolve_entry(path, probe).path; }

// Follows at most 16 links. An absolute target replaces the path; a relative one is joined to the
// link's folder ("/" if there is none) and normalised, so a link /h/a/x with target "y" leads to
// /h/a/y. After 16 hops the path reached is probed once more and returned as it is, possibly still
// a link.
Resolved resolve_entry(const std::string& path, const Probe& probe) {
    std::string cur = path;
    for (int hops = 0; hops < 16; ++hops) {
        Entry e = probe(cur);
        if (e.kind != K::Link) return {std::move(cur), std::move(e)};
        if (e.target.starts_with('/')) {
            cur = files::normalise(e.target);
        } else {
            std::string parent = files::parent_or_none(cur).value_or("/");
            cur = files::normalise(parent + "/" + e.target);
        }
    }
    Entry last = probe(cur);
    return {std::move(cur), std::move(last)};
}

// Copies SKILL.md into dest unless something there is the user's: dest is a link, dest is not a
// folder, or an existing SKILL.md differs from the source and lacks the installer's marker. A file
// equal to the source, or one carrying the marker, goes through write.
void plan_skill(Planner& pl, const std::string& skills, const Probe& probe, const std::string& dest,
                std::string_view agent) {
    std::string s = join(skills, "quiltmark/SKILL.md");
    std::string f = join(dest, "SKILL.md");
    Entry src = probe(s);
    if (src.kind != K::File) {
        pl.note("no agent skill at " + s + ": " + std::string(agent) + " was not told about qm");
        return;
    }
    std::optional<std::string> reason;
    Entry d = probe(dest);
    if (d.kind == K::Link) {
        reason = "is under a symlink to " + lossy_utf8(d.target) + " (your own skill)";
    } else if (d.kind == K::File || d.kind == K::Other) {
        reason = "is under a path that is not a directory";
    } else {
        Entry e = probe(f);
        if (e.kind == K::File && e.bytes != src.bytes &&
            !contains_bytes(e.bytes, "<!-- installed by `qm install`")) {
            std::string desc = "no description";
            if (auto dd = skill_description(e.bytes)) {
                desc = *dd;
                // Cut at 120 characters, not bytes, so a cut never splits one.
                size_t chars = 0, at = 0;
                // Each decode_utf8 call moves at past one character. The ellipsis is added only
                // when something was cut off.
                for (; at < desc.size() && chars < 120; ++chars) (void)decode_utf8(desc, at);
                if (at < desc.size()) desc = desc.substr(0, at) + "…";
            }
            reason = "is your own skill (description: " + desc + ")";
        } else if (unreadable(e)) {
            reason = cannot_read(e);
        } else if (e.kind != K::File && e.kind != K::Missing) {
            reason = "is not a regular file";
        }
    }
    if (reason) {
        pl.note(f + " " + *reason + "; left alone, so " + std::string(agent) +
                " does not get quiltmark' skill. Move it aside and re-run `qm install` to replace it.");
        return;
    }
    // The skill is always written 0644, whatever the source's mode.
    pl.write(f, std::move(src.bytes), 0644, Undo::Owned,
             "agent skill: tells " + std::string(agent) + " in a pane how to use qm");
}

// Steps run in their numbered order, and changes are applied in planning order, so folders and
// links from earlier steps come first. A Refuse link, or a failing hooks, settings or
// terminal-config step, returns an error and the partial plan is dropped; the other steps only add
// notes.
Result<Plan> plan_install(const Env& env, const Components& selection, const Probe& probe) {
    Planner pl(probe, selection);
    pl.root = env.home;
    const std::string qm = lossy_utf8(home_path(env, ".local/bin/qm"));
    // Follows links, so a linked ~/.codex counts.
    const bool codex_dir = is_dir(probe, home_path(env, ".codex"));
    // Only the base name is compared, so /bin/zsh gives "zsh".
    const std::string shell(files::base_name(env.shell));

    // 1. qm on the path every hook names.
    switch (env.qm_link.kind) {
        case QmLink::Kind::Keep: break;
        case QmLink::Kind::Link:
            pl.symlink(home_path(env, ".local/bin/qm"), env.qm_link.path,
                       "qm on the path every hook names (~/.local/bin/qm)");
            break;
        case QmLink::Kind::Refuse:
            return fail(Errc::refused, env.qm_link.path +
                        " cannot answer `qm attention door` or the verbs 0074 moved (`qm viewing`, `qm worktree`, "
                        "the tmux shim), and every hook, key, the status bar and every agent's tmux would go "
                        "through it. Nothing was changed. Rebuild the app (" +
                        std::string(app_build_command) + "), or point that link at this qm, then re-run.");
    }
    // 2-5. scripts folder, skills, the tmux shim link.
    pl.mkdirs(home_path(env, ".claude/scripts"));
    plan_skill(pl, env.skills, probe, home_path(env, ".claude/skills/quiltmark"), "Claude Code");
    if (codex_dir) plan_skill(pl, env.skills, probe, home_path(env, ".agents/skills/quiltmark"), "Codex");
    pl.symlink(home_path(env, ".local/bin/tmux"), env.tmux_target,
               "tmux shim: a targetless tmux command acts on the caller's pane");
    // 6-8. codex and Claude Code configuration.
    plan_codex_toml(pl, env, probe, qm, codex_dir);
    if (selection.contains(Component::Mcp)) plan_claude_json(pl, env, probe, qm);
    if (auto ok = plan_codex_hooks(pl, env, probe, codex_dir); !ok) return ok.error();
    // 9. companion apps.
    if (selection.contains(Component::Notify)) plan_apps(pl, env, probe);
    // 10-11. Claude Code settings, Ghostty.
    if (auto ok = plan_claude_settings(pl, env, probe); !ok) return ok.error();
    if (auto ok = plan_ghostty(pl, env, probe); !ok) return ok.error();
    // 12-13. login rc and completions.
    plan_login_rc(pl, env, probe, shell);
    if (selection.contains(Component::Completions)) {
        if (shell == "zsh") {
            if (env.completion)
                put(pl, home_path(env, ".local/share/zsh/site-functions/_qm"), *env.completion, 0644, Undo::Owned,
                         "zsh completion for qm");
            else
                pl.note("completions: `qm completions zsh` produced nothing; skipped");
        } else {
            pl.note("completions: your login shell is not zsh; run `qm completions bash|fish` and put it where "
                    "your shell looks");
        }
    }
    // 14. the manifest's folder.
    pl.mkdirs(home_path(env, install::io::app_data_rel));
    // 15-16. launch agents.
    if (selection.contains(Component::Dictate)) plan_dictate(pl, env, probe);
    if (selection.contains(Component::Tick)) plan_agent(pl, env, tick_label);
    // 17. forwarding shims.
    plan_shims(pl, env, probe);
    return std::move(pl.plan);
}

}  // namespace qm::install

namespace qm::install::io {

namespace {

// The entries of a folder, sorted by path; an unreadable folder gives none.
std::vector<std::string> listing(const std::string& dir) {
    // Skips "." and "..". Sorting makes the order independent of readdir.
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (auto* ent = ::readdir(d)) {
        std::string n = ent->d_name;
        if (n == "." || n == "..") continue;
        out.push_back(files::join(dir, n));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> subfolders(const std::string& dir) {
    auto all = listing(dir);
    std::erase_if(all, [](const std::string& p) { return !files::is_dir(p); });
    return all;
}

// A leading dot does not count: ".plist" has no extension, while "a.plist" has "plist".
bool has_ext(std::string_view path, std::string_view ext) {
    std::string_view name = files::base_name(path);
    auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == ext;
}

// Quote, backslash, ASCII whitespace and the Unicode spaces and line separators end a word, so a
// path inside a JSON string ends at its closing quote.
bool splits_word(char32_t c) {
    switch (c) {
        case '"': case '\\': case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

// Lists fixed config paths, every .plist in LaunchAgents, .js files in each plugin's bin folder,
// script paths found inside profile manifests, and the manifests themselves. Entries may name
// files that do not exist; the caller's probe decides what is there.
std::vector<std::string> shim_callers(const std::string& home) {
    std::vector<std::string> out;
    for (const char* rel : {".claude/settings.json", ".claude/settings.local.json", ".codex/config.toml",
                            ".codex/hooks.json", ".tmux.conf", ".config/tmux/tmux.conf", ".config/ghostty/config"})
        out.push_back(files::join(home, rel));
    for (const auto& p : listing(files::join(home, "Library/LaunchAgents")))
        if (has_ext(p, "plist")) out.push_back(p);

    std::string deck = files::join(home, "Library/Application Support/com.elgato.StreamDeck");
    std::vector<std::string> manifests;
    for (const char* profiles : {"ProfilesV2", "ProfilesV3"}) {
        for (const auto& p : subfolders(files::join(deck, profiles))) {
            manifests.push_back(files::join(p, "manifest.json"));
            for (const auto& q : subfolders(files::join(p, "Profiles")))
                manifests.push_back(files::join(q, "manifest.json"));
        }
    }
    for (const auto& plugin : subfolders(files::join(deck, "Plugins")))
        for (const auto& p : listing(files::join(plugin, "bin")))
            if (has_ext(p, "js")) out.push_back(p);
    for (const auto& m : manifests) {
        auto bytes = files::read_optional(m);
        if (!bytes || !is_valid_utf8(*bytes)) continue;
        std::string_view text = *bytes;
        size_t i = 0;
        // Trailing slashes are trimmed, keeping a lone "/". Only ~/ and absolute words count. A
        // .app adds its compiled script path, while .command and .sh add themselves, so
        // "~/bin/go.sh" adds home/bin/go.sh; other words are dropped.
        auto take = [&](std::string word) {
            while (word.size() > 1 && word.back() == '/') word.pop_back();
            std::string path;
            if (word.starts_with("~/")) path = files::join(home, word.substr(2));
            else if (word.starts_with('/')) path = word;
            else return;
            if (path.ends_with(".app")) out.push_back(files::join(path, "Contents/Resources/Scripts/main.scpt"));
            else if (path.ends_with(".command") || path.ends_with(".sh")) out.push_back(path);
        };
        std::string word;
        while (i < text.size()) {
            size_t start = i;
            // The text is valid UTF-8: every step decodes a character.
            char32_t cp = decode_utf8(text, i).value_or(0xFFFD);
            if (splits_word(cp)) {
                if (!word.empty()) take(std::exchange(word, {}));
            } else {
                word.append(text.substr(start, i - start));
            }
        }
        if (!word.empty()) take(std::move(word));
    }
    // The manifests are callers too, listed after the paths found in them.
    out.insert(out.end(), manifests.begin(), manifests.end());
    // std::unique drops only repeats that sit next to each other.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace qm::install::io
