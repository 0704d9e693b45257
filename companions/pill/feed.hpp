#pragma once
// Where the pill's data comes from: the qm tool's one-line `attention pill`
// feed, the `pill-config` settings in the attention state folder, and the
// jump to a pane on a click.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::pill {

inline constexpr const char* lock_name = "pill.lock";
inline constexpr const char* config_name = "pill-config";
inline constexpr const char* queue_name = "queue";

struct Entry {
    std::string kind;
    int64_t count = 0;
    std::string label;
    std::string pane;     // a tmux pane id
    std::string asking;   // the agent's question, empty when none
    bool operator==(const Entry&) const = default;
};

struct Config {
    double inset = 108;   // points from the top of the visible frame
    double linger = 0;    // seconds an unchanged entry stays; 0 = as long as it lasts
    bool show = true;
};

// The attention state folder: QM_ATTENTION_STATE when set and not empty,
// exactly as given; else "~/.claude/qm-attention".
std::string state_dir();
// The qm tool: QM_ATTENTION_QM whenever it is set (an empty value names no
// program, so nothing shows and a click runs nothing); else "~/.local/bin/qm".
std::string qm_path();

// One line of the feed: kind, count, label, pane and an optional question,
// tab-separated. None for anything else.
std::optional<Entry> parse_entry(std::string_view bytes);
// The settings text; bad lines are skipped, later lines win.
Config parse_config(std::string_view text);

// How long `qm attention pill` may run before it is killed and counts as no
// entry; it normally answers within milliseconds.
inline constexpr unsigned tool_timeout_ms = 3000;
// One line of the feed is short (a question is cut to 16 KiB); more output
// than this is no entry, and the tool is stopped.
inline constexpr size_t tool_output_limit = 64 * 1024;

using EntryDone = std::function<void(std::optional<Entry>)>;
// Starts `qm attention pill` and returns at once; `done` runs later on the
// GLib main loop of this thread with what the tool printed, parsed, once the
// tool has ended and its output is closed. A tool that is missing, cannot
// start, outlives tool_timeout_ms or prints more than tool_output_limit gives
// none (`done` still runs, from the main loop too).
void read_entry(EntryDone done);
// Three settings fit many times over; a longer file is not a settings file
// (it is read at most this far).
inline constexpr size_t config_limit = 4 * 1024;

// Reads `pill-config` from the state folder; the defaults when it cannot be
// read or is longer than config_limit.
Config read_config();
// Starts `qm attention door goto PANE` detached and returns at once.
void jump(const std::string& pane);

}  // namespace qm::pill
