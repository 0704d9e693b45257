#pragma once
// The waiting queue: the attention state the qm tool's hooks keep on disk,
// folded into one entry per live agent pane and written as JSON text. Nothing
// here writes the state directory or keeps anything between calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qm::attention::queue {

// QM_ATTENTION_STATE when set and not empty, else HOME/.claude/qm-attention
// (the relative ".claude/qm-attention" without a usable HOME). Looked up anew each call.
std::string state_dir();

// The most a reader takes of a question or an unsent reply, and the largest
// progress file it uses at all: hooks write less, and one foreign file must
// not make every poll slow.
inline constexpr size_t max_text_bytes = 16 * 1024;
inline constexpr size_t max_progress_bytes = 64 * 1024;

// Whether the folder part of `rel` (asking/, unsent/, progress/ ...) is a
// symbolic link: such a folder is never followed, like the files inside.
bool in_linked_folder(std::string_view rel);

// A file of the state directory (path relative to it), decoded as UTF-8 with
// invalid sequences replaced. Unreadable and empty files are none, and so is a
// file in a linked folder. At most `limit` bytes are read; with `whole`, a
// longer file is none rather than cut.
std::optional<std::string> state_file(std::string_view rel, size_t limit = SIZE_MAX, bool whole = false);
// The event log "queue"; an unreadable log is empty text. The hooks keep it
// compacted to a line or two a pane, so only its first max_log_bytes (whole
// lines) are read: a huge log costs every poll and every pill refresh.
inline constexpr size_t max_log_bytes = 1 << 20;
std::string read_log();

// "%12" -> "12": the pane id as per-pane file names use it.
std::string file_id(std::string_view pane);

// The variable's value when set and not empty, else the default.
std::string env_or(const char* name, std::string_view fallback);

// Time stamp text to Unix seconds; millisecond stamps are scaled down.
int64_t leading_number(std::string_view text);
// 0 for "unsent", 1 for "input", 2 for every finishing event.
int priority(std::string_view kind);

struct Row {
    std::string pane;
    std::string kind;
    int64_t ts = 0;
    bool operator==(const Row&) const = default;
};

struct PaneInfo {
    std::string pane;
    std::string path;
    std::string window;  // the window's @name when set, else its tmux name
    bool operator==(const PaneInfo&) const = default;
};

struct Panes {
    std::unordered_set<std::string> all;
    std::unordered_set<std::string> shells;  // panes whose foreground command is a shell
};

// One event of the log: the first three TAB fields of a line. None for a
// line with fewer than two TABs; later fields are ignored.
struct LogLine {
    std::string_view ts;
    std::string_view pane;
    std::string_view event;
};
std::optional<LogLine> log_line(std::string_view line);

// One row per pane still standing in the log, in the order panes first appear.
std::vector<Row> derive(std::string_view log);

// The tmux program and socket of the queue's listings (QM_ATTENTION_TMUX, QM_ATTENTION_SOCKET).
std::string tmux_program();
std::string tmux_socket();

inline constexpr std::string_view panes_format = "#{pane_id} #{pane_current_command}";
inline constexpr std::string_view infos_format = "#{pane_id}|#{pane_current_path}|#{?@name,#{@name},#W}";

Panes parse_panes(std::string_view listing);
std::vector<PaneInfo> parse_pane_infos(std::string_view listing);
// Both are empty when tmux cannot start or no server runs.
Panes read_panes();
std::vector<PaneInfo> read_pane_infos();

// Rows of the log that stand for live panes, most urgent first.
std::vector<Row> sorted_rows(std::string_view log, const Panes& live, int64_t now);
// Reads the log and, unless it is empty, asks tmux for the live panes.
std::vector<Row> sorted(int64_t now);

// The question of an unsent file: the third TAB field of its first line, or that line.
std::string unsent_text(std::string_view text);
// What an entry of this kind asks: the pane's question for "input" (trailing
// line feeds removed), its unsent reply for "unsent", else empty.
std::string question(std::string_view kind, std::string_view pane);
// A JSON string literal; non-ASCII text stays as its UTF-8 bytes.
std::string json_str(std::string_view text);
std::string glyph(std::string_view kind);
std::string colour(std::string_view kind, int64_t age);

// The list text: queue rows first (ordinals 1, 2, ...), then a "working"
// entry for every other live pane whose progress file carries a time stamp.
std::string list_json(const std::vector<PaneInfo>& panes, const std::vector<Row>& rows, int64_t now);

// The waiting list as JSON text ("[]\n" when nothing waits). Never fails.
std::string list();
// The same text over the two listings already read from tmux (infos_format
// and panes_format output), for a caller that asked tmux for them itself.
std::string list_from(std::string_view infos_listing, std::string_view panes_listing);

// Whole Unix seconds; a clock before 1970 gives 0.
int64_t now_secs();

}  // namespace qm::attention::queue
