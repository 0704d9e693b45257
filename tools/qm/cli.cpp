/*
 * Parses and dispatches the qm command line using one static table of verbs. run picks the verb
 * whose words form the longest prefix of argv, and handles help and bare group words. It then
 * parses the remaining words with read_args against that verb's flags, positional counts and
 * choices, and calls the verb's function with the terminal control set. The same table produces
 * help_text and, through completion_table, the zsh, bash and fish completion scripts, so one new
 * row shows up in help and in every shell's completion.
 */
#include "tools/qm/cli.hpp"

#include <algorithm>
#include <iostream>

#include "core/base/text.hpp"
#include "tools/qm/verbs.hpp"

namespace qm::tool {

namespace {

// The table describing itself: the one verb that needs the table.
Status completions(const Args& a) {
    // pos[0] always exists here, because this verb's row requires exactly one positional that
    // read_args has checked against zsh, bash and fish.
    const std::string& shell = a.pos[0];
    std::cout << (shell == "bash" ? bash_completion() : shell == "fish" ? fish_completion() : zsh_completion());
    return {};
}

}  // namespace

// Each row lists the verb's words, usage, one-line description, flags, minimum and maximum
// positional count, function, and the allowed values of its first positional. The static table is
// built once, so run can keep a pointer into it.
const std::vector<Verb>& verbs() {
    // The --pane option shared by the hook verbs takes a value.
    static const Flag pane{"--pane", true};
    static const std::vector<Verb> table{
        {"attention hook stop", "[--pane P]", "record that the agent finished (stdin: the hook's JSON)",
         {pane}, 0, 0, verb::hook_stop, {}},
        {"attention hook input", "[--pane P]", "record a question for the user (stdin: JSON or text)",
         {pane}, 0, 0, verb::hook_input, {}},
        {"attention hook prompt", "[--pane P]", "record that the user answered the pane",
         {pane}, 0, 0, verb::hook_prompt, {}},
        {"attention hook progress", "[--pane P]", "record the agent's current tool call (stdin: the hook's JSON)",
         {pane}, 0, 0, verb::hook_progress, {}},
        {"attention hook unsent", "[--pane P]", "record a reply typed but not sent (stdin: the text)",
         {pane}, 0, 0, verb::hook_unsent, {}},
        {"attention hook release", "[--pane P]", "forget the pane's waiting entry",
         {pane}, 0, 0, verb::hook_release, {}},
        {"attention hook codex-notify", "[--pane P] JSON", "record a finished codex turn",
         {pane}, 0, 1, verb::hook_codex_notify, {}},
        {"attention door owed", "[--json]", "list finished panes still owed a reply",
         {{"--json", false}}, 0, 0, verb::door_owed, {}},
        {"attention door owed dismiss", "PANE", "stop owing the pane a reply", {}, 1, 1, verb::door_owed_dismiss, {}},
        {"attention door reply", "PANE", "type standard input into the pane, then Enter", {}, 1, 1, verb::door_reply, {}},
        {"attention door goto", "PANE", "show the pane and bring its terminal to the front", {}, 1, 1, verb::door_goto, {}},
        {"attention door mute", "[--raw | off | MINUTES]", "silence the chime, or show what is left",
         {{"--raw", false}}, 0, 1, verb::door_mute, {}},
        {"attention door device", "[--raw | --list | UID | auto]", "the chime's output device",
         {{"--raw", false}, {"--list", false}}, 0, 1, verb::door_device, {}},
        {"attention door volume", "[--raw | 0-100]", "the chime's volume",
         {{"--raw", false}}, 0, 1, verb::door_volume, {}},
        {"attention door status", "", "one line for the status bar", {}, 0, 0, verb::door_status, {}},
        {"attention door seen", "PANE", "the user looked at the pane", {}, 1, 1, verb::door_seen, {}},
        {"attention door next", "", "show the next waiting pane", {}, 0, 0, verb::door_next, {}},
        {"attention door prev", "", "show the previous waiting pane", {}, 0, 0, verb::door_prev, {}},
        {"attention door step", "U|D|L|R", "move to the neighbouring pane", {}, 1, 1, verb::door_step, {"U", "D", "L", "R"}},
        {"attention door pane", "INDEX", "select the pane with this index in the current window",
         {}, 1, 1, verb::door_pane, {}},
        {"attention door side pin", "", "point at the pinned side window", {}, 0, 0, verb::door_side_pin, {}},
        {"attention pill", "", "the most urgent waiting pane as one tab-separated line", {}, 0, 0, verb::pill, {}},
        {"viewing", "[set TEXT | clear] [-t PANE]", "what the focused agent is doing; set the window's note",
         {{"-t", true}}, 0, 2, verb::viewing, {"set", "clear"}},
        {"size", "spot|full|half|restore [-t PANE]", "temporarily resize the pane",
         {{"-t", true}}, 1, 1, verb::size, {"spot", "full", "half", "restore"}},
        {"repaint", "", "redraw every client after a resize", {}, 0, 0, verb::repaint, {}},
        {"lazy-start", "PANE", "start the real program of an idle pane", {}, 1, 1, verb::lazy_start, {}},
        {"bottom", "[--turn | --up | --down | --page up|down] [-t PANE]", "scroll the pane",
         {{"--turn", false}, {"--up", false}, {"--down", false}, {"--page", true}, {"-t", true}},
         0, 0, verb::bottom, {}},
        {"jump", "[PANE]", "pick a waiting pane and show it", {}, 0, 1, verb::jump, {}},
        {"files", "[PANE]", "list the files changed in the pane's folder", {}, 0, 1, verb::files, {}},
        {"grab", "PANE | --at PANE ROW", "copy the pane's screen, or one row of it",
         {{"--at", true}}, 0, 1, verb::grab, {}},
        {"keys", "", "show the key bindings", {}, 0, 0, verb::keys, {}},
        {"snap", "", "arrange the desktop's windows", {}, 0, 0, verb::snap, {}},
        {"worktree create", "", "make a git worktree for the hook's JSON (name, cwd); print its path",
         {}, 0, 0, verb::worktree_create, {}},
        {"worktree remove", "", "remove the worktree the hook's JSON names (worktree_path)",
         {}, 0, 0, verb::worktree_remove, {}},
        {"completions", "zsh|bash|fish", "print the shell completion script", {}, 1, 1, completions,
         {"zsh", "bash", "fish"}},
        {"mcp", "", "serve MCP on standard input and output", {}, 0, 0, verb::mcp, {}},
        {"dictate watch", "", "stay running as the dictation watcher", {}, 0, 0, verb::dictate_watch, {}},
    };
    return table;
}

namespace {

bool is_help(std::string_view a) { return a == "--help" || a == "-h"; }

// For example, "attention door step" with usage "U|D|L|R" gives "qm attention door step U|D|L|R".
// An empty usage adds nothing.
std::string usage_line(const Verb& v) {
    std::string s = "qm " + std::string(v.words);
    if (!v.usage.empty()) s += " " + std::string(v.usage);
    return s;
}

}  // namespace

// Splits the words after the verb into flags and positionals, then checks the number of
// positionals and the first positional's value. Every failure message is a short phrase that run
// puts in front of the usage line.
Result<Args> read_args(const Verb& verb, std::span<const std::string> rest) {
    Args a;
    bool only_pos = false;
    for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& w = rest[i];
        // A first "--" ends option parsing; every later word is positional, even one that starts
        // with '-'.
        if (!only_pos && w == "--") {
            only_pos = true;
            continue;
        }
        // A word is read as a flag only when it has a leading '-', more than one character, and no
        // digit second. So "-5" and a lone "-" stay positional.
        if (!only_pos && w.size() > 1 && w[0] == '-' && !(w[1] >= '0' && w[1] <= '9')) {
            auto f = std::find_if(verb.flags.begin(), verb.flags.end(), [&](const Flag& x) { return x.name == w; });
            if (f == verb.flags.end()) return fail("unknown option " + shown(w));
            if (f->takes_value) {
                // A value-taking flag consumes the next word as its value, even if that word looks
                // like a flag.
                if (i + 1 >= rest.size()) return fail(w + " wants a value");
                a.opts.emplace_back(w, rest[++i]);
            } else {
                a.opts.emplace_back(w, "");
            }
            continue;
        }
        a.pos.push_back(w);
    }
    if (a.pos.size() < verb.min_pos) return fail("missing argument");
    // For example, "size" allows one positional, so "size spot full" fails with "unexpected
    // argument full".
    if (a.pos.size() > verb.max_pos) return fail("unexpected argument " + a.pos[verb.max_pos]);
    // Only the first positional is checked against the choices. For "viewing set TEXT", "set" is
    // checked and TEXT may be anything.
    if (!verb.choices.empty() && !a.pos.empty() &&
        std::find(verb.choices.begin(), verb.choices.end(), a.pos[0]) == verb.choices.end()) {
        std::string want;
        for (size_t i = 0; i < verb.choices.size(); ++i)
            want += (i == 0 ? "" : i + 1 == verb.choices.size() ? " or " : ", ") + std::string(verb.choices[i]);
        return fail("want " + want + ", got " + a.pos[0]);
    }
    return a;
}

std::string help_text() {
    std::string out = "qm: the quiltmark command-line tool\n\nusage:\n";
    size_t width = 0;
    // width is the length of the longest usage line; every description then starts two columns
    // past it.
    for (const auto& v : verbs()) width = std::max(width, usage_line(v).size());
    for (const auto& v : verbs()) {
        std::string u = usage_line(v);
        out += "  " + u + std::string(width - u.size() + 2, ' ') + std::string(v.about) + "\n";
    }
    out += "\nEvery verb takes --help.\n";
    return out;
}

namespace {

// For each prefix of verb words, the words that may follow it; every shell's
// script is this one table in its own syntax.
using Nexts = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Builds the completion table with one entry per verb-word prefix. For "attention door step", ""
// gets attention, "attention" gets door, and "attention door" gets step. "attention door step"
// gets U, D, L, R and --help. Prefixes and words keep the order in which they are first seen, and
// none is added twice.
Nexts completion_table() {
    Nexts nexts;
    auto add = [&](const std::string& prefix, std::string_view word) {
        auto it = std::find_if(nexts.begin(), nexts.end(), [&](const auto& p) { return p.first == prefix; });
        if (it == nexts.end()) {
            nexts.push_back({prefix, {}});
            it = nexts.end() - 1;
        }
        if (std::find(it->second.begin(), it->second.end(), word) == it->second.end())
            it->second.emplace_back(word);
    };
    for (const auto& v : verbs()) {
        std::string prefix;
        for (auto w : words(v.words)) {
            add(prefix, w);
            // Prefixes are the verb's words joined by single spaces, which is the form each shell
            // script rebuilds from what the user has typed.
            prefix += prefix.empty() ? std::string(w) : " " + std::string(w);
        }
        for (auto c : v.choices) add(prefix, c);
        for (const auto& f : v.flags) add(prefix, f.name);
        add(prefix, "--help");
    }
    return nexts;
}

std::string joined(const std::vector<std::string>& ws) {
    std::string out;
    for (size_t i = 0; i < ws.size(); ++i) out += (i ? " " : "") + ws[i];
    return out;
}

}  // namespace

std::string zsh_completion() {
    std::string out = "#compdef qm\n# zsh completion for qm, generated by `qm completions zsh`.\n\n_qm() {\n";
    // words[2,CURRENT-1] are the words after qm and before the cursor. Joined with spaces, they
    // are matched against the prefixes of the table.
    out += "  local prefix=\"${(j: :)words[2,CURRENT-1]}\"\n  local -a next\n  case \"$prefix\" in\n";
    for (const auto& [prefix, ws] : completion_table()) out += "    \"" + prefix + "\") next=(" + joined(ws) + ") ;;\n";
    // A prefix not in the table falls back to zsh's file completion.
    out += "    *) _files; return ;;\n  esac\n  compadd -a next\n}\n\n_qm \"$@\"\n";
    return out;
}

std::string bash_completion() {
    // An unknown prefix leaves the reply empty, and `-o default` then offers file names.
    std::string out = "# bash completion for qm, generated by `qm completions bash`.\n\n_qm() {\n  COMPREPLY=()\n";
    out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
    // IFS is reset so that ${COMP_WORDS[*]} joins the words with single spaces, matching the
    // table's prefixes.
    out += "  local IFS=$' \\t\\n'\n  local prefix=\"${COMP_WORDS[*]:1:COMP_CWORD-1}\"\n  local next\n";
    out += "  case \"$prefix\" in\n";
    for (const auto& [prefix, ws] : completion_table()) out += "    \"" + prefix + "\") next=\"" + joined(ws) + "\" ;;\n";
    out += "    *) return 0 ;;\n  esac\n";
    out += "  COMPREPLY=($(compgen -W \"$next\" -- \"$cur\"))\n}\n\n";
    out += "complete -o default -F _qm qm\n";
    return out;
}

std::string fish_completion() {
    // One rule per prefix; where none applies fish offers file names as usual.
    std::string out = "# fish completion for qm, generated by `qm completions fish`.\n\n";
    // __qm_after drops the command name, joins the words typed so far, and succeeds only when they
    // equal the rule's prefix.
    out += "function __qm_after\n    set -l words (commandline -opc)\n    set -e words[1]\n";
    out += "    set -l said (string join ' ' -- $words)\n    test \"$said\" = \"$argv[1]\"\nend\n\n";
    for (const auto& [prefix, ws] : completion_table())
        out += "complete -c qm -f -n \"__qm_after '" + prefix + "'\" -a '" + joined(ws) + "'\n";
    return out;
}

// Returns 2 for usage errors and unknown commands, 1 when the verb itself fails, and 0 otherwise,
// including after help.
int run(std::vector<std::string> argv, tmux::terminal::Control& terminal) {
    // Forwarding shims of retired scripts pass their own path first.
    if (argv.size() >= 4 && argv[0] == "attention" && argv[1] == "door" && argv[2] == "--script")
        argv.erase(argv.begin() + 2, argv.begin() + 4);
    if (argv.empty()) {
        std::cerr << help_text();
        return 2;
    }
    if (is_help(argv[0]) || argv[0] == "help") {
        std::cout << help_text();
        return 0;
    }
    // The verb whose words are the longest prefix of the command line.
    const Verb* best = nullptr;
    size_t best_len = 0;
    for (const auto& v : verbs()) {
        auto ws = words(v.words);
        // Skips verbs longer than the command line or no longer than the best match so far. So
        // "attention door owed dismiss X" picks "attention door owed dismiss" over "attention door
        // owed".
        if (ws.size() > argv.size() || ws.size() <= best_len) continue;
        if (std::equal(ws.begin(), ws.end(), argv.begin())) {
            best = &v;
            best_len = ws.size();
        }
    }
    // A group word ("attention door") with nothing after it, or --help: list its verbs.
    auto group_help = [&](size_t depth) {
        std::string prefix;
        for (size_t i = 0; i < depth; ++i) prefix += argv[i] + " ";
        std::string out;
        for (const auto& v : verbs())
            if ((std::string(v.words) + " ").starts_with(prefix)) out += "  " + usage_line(v) + "\n";
        return out;
    };
    if (!best) {
        size_t depth = 0;
        while (depth < argv.size() && !group_help(depth + 1).empty()) ++depth;
        // For example, "attention door --help" prints the usage lines of every door verb.
        if (depth > 0 && depth < argv.size() && is_help(argv[depth])) {
            std::cout << "usage:\n" << group_help(depth);
            return 0;
        }
        // For example, "attention door" on its own reports the missing command and lists the
        // group.
        if (depth > 0 && depth == argv.size()) {
            std::string group;
            for (size_t i = 0; i < depth; ++i) group += (i ? " " : "") + argv[i];
            std::cerr << "qm " << group << ": missing command; one of:\n" << group_help(depth);
            return 2;
        }
        std::string said;
        // Repeats the words up to and including the first one that matches nothing. For "attention
        // door bogus x" that is "attention door bogus".
        for (size_t i = 0; i <= std::min(depth, argv.size() - 1); ++i) said += (i ? " " : "") + argv[i];
        std::cerr << "qm: unknown command '" << said << "' (see qm --help)\n";
        return 2;
    }
    std::span<const std::string> rest(argv.begin() + static_cast<long>(best_len), argv.end());
    // Any word after the verb's words that equals --help or -h prints this verb's usage and skips
    // parsing, even when that word stands after "--".
    if (std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return is_help(a); })) {
        std::cout << "usage: " << usage_line(*best) << "\n  " << best->about << "\n";
        return 0;
    }
    auto args = read_args(*best, rest);
    if (!args) {
        std::cerr << "qm " << best->words << ": " << args.error() << " (usage: " << usage_line(*best) << ")\n";
        return 2;
    }
    // read_args leaves terminal null; the verb receives the control only here.
    args->terminal = &terminal;
    auto st = best->run(*args);
    // Standard output is flushed before any error goes to stderr, so the verb's output appears
    // ahead of the error.
    std::cout.flush();
    if (!st) {
        std::string line = st.error();
        // Newlines in the error are turned into spaces, so it prints as one line after the "qm
        // <verb>:" prefix.
        for (char& c : line)
            if (c == '\n') c = ' ';
        std::cerr << "qm " << best->words << ": " << line << "\n";
        return 1;
    }
    return 0;
}

}  // namespace qm::tool
