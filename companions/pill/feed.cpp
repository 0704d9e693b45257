#include "companions/pill/feed.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/base/files.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"

namespace qm::pill {

namespace {

std::string home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// The feed may end in any Unicode line or paragraph break; spaces and tabs
// are content (a trailing tab is an empty question).
size_t break_len_at_end(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = s.back();
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (s.size() >= 2 && s.substr(s.size() - 2) == "\xC2\x85") return 2;                     // U+0085
    if (s.size() >= 3 && (s.substr(s.size() - 3) == "\xE2\x80\xA8" || s.substr(s.size() - 3) == "\xE2\x80\xA9"))
        return 3;                                                                          // U+2028, U+2029
    return 0;
}
size_t break_len_at_start(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = s.front();
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (s.starts_with("\xC2\x85")) return 2;
    if (s.starts_with("\xE2\x80\xA8") || s.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

std::string_view trim_breaks(std::string_view s) {
    while (size_t n = break_len_at_start(s)) s.remove_prefix(n);
    while (size_t n = break_len_at_end(s)) s.remove_suffix(n);
    return s;
}

// The tool is named by a path; a bare name is a file in the working folder,
// never a PATH lookup.
std::string as_path(std::string p) {
    if (!p.empty() && p.find('/') == std::string::npos) p = "./" + p;
    return p;
}

}  // namespace

std::string state_dir() {
    if (auto v = env_nonempty("QM_ATTENTION_STATE")) return *v;
    return home() + "/.claude/qm-attention";
}

std::string qm_path() {
    if (auto v = env_raw("QM_ATTENTION_QM")) return *v;
    return home() + "/.local/bin/qm";
}

std::optional<Entry> parse_entry(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    std::string_view line = trim_breaks(bytes);
    if (line.empty()) return std::nullopt;
    auto f = split(line, '\t');
    if (f.size() < 4) return std::nullopt;
    auto count = parse_int<int64_t>(f[1]);
    if (!count) return std::nullopt;
    return Entry{std::string(f[0]), *count, std::string(f[2]), std::string(f[3]),
                 f.size() > 4 ? std::string(f[4]) : std::string()};
}

Config parse_config(std::string_view text) {
    Config c;
    for (std::string_view line : raw_lines(text)) {
        while (line.starts_with('=')) line.remove_prefix(1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq + 1 == line.size()) continue;
        std::string_view key = line.substr(0, eq);
        auto value = parse_int<int64_t>(trim_blank(line.substr(eq + 1)));
        if (!value || *value < 0) continue;
        if (key == "inset" && *value <= 800) c.inset = static_cast<double>(*value);
        else if (key == "linger" && *value <= 3600) c.linger = static_cast<double>(*value);
        else if (key == "show" && *value <= 1) c.show = *value == 1;
    }
    return c;
}

namespace {

// One run of the tool, driven by three sources on the main loop: its output,
// its exit and the time limit. It ends when the output is closed and the
// child reaped, whichever comes last.
struct ToolRun {
    EntryDone done;
    GPid pid = 0;
    int out = -1;
    std::string bytes;
    guint out_watch = 0;
    guint timer = 0;
    bool exited = false;
    bool failed = false;   // killed for time or size: no entry, whatever it printed

    void close_out() {
        if (out_watch) g_source_remove(out_watch);
        out_watch = 0;
        if (out >= 0) ::close(out);
        out = -1;
    }
    void stop() {
        failed = true;
        if (!exited) ::kill(pid, SIGKILL);
        // A grandchild may hold the pipe open: stop reading, not only the tool.
        close_out();
        finish_if_done();
    }
    void finish_if_done() {
        if (!exited || out >= 0) return;
        if (timer) g_source_remove(timer);
        std::optional<Entry> entry = failed ? std::nullopt : parse_entry(bytes);
        EntryDone d = std::move(done);
        delete this;
        d(std::move(entry));
    }
};

gboolean on_tool_output(gint fd, GIOCondition, gpointer data) {
    auto* run = static_cast<ToolRun*>(data);
    char buf[16384];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n > 0) {
        run->bytes.append(buf, static_cast<size_t>(n));
        if (run->bytes.size() <= tool_output_limit) return G_SOURCE_CONTINUE;
        run->out_watch = 0;   // removed by returning G_SOURCE_REMOVE below
        run->stop();
        return G_SOURCE_REMOVE;
    }
    run->out_watch = 0;
    run->close_out();
    run->finish_if_done();
    return G_SOURCE_REMOVE;
}

void on_tool_exit(GPid pid, gint, gpointer data) {
    auto* run = static_cast<ToolRun*>(data);
    g_spawn_close_pid(pid);
    run->exited = true;
    run->finish_if_done();
}

gboolean on_tool_timeout(gpointer data) {
    auto* run = static_cast<ToolRun*>(data);
    run->timer = 0;
    run->stop();
    return G_SOURCE_REMOVE;
}

// `done` from the main loop, as for a run, so callers see one order of events.
void answer_later(EntryDone done) {
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
        auto* d = static_cast<EntryDone*>(p);
        (*d)(std::nullopt);
        return G_SOURCE_REMOVE;
    }, new EntryDone(std::move(done)), [](gpointer p) { delete static_cast<EntryDone*>(p); });
}

}  // namespace

void read_entry(EntryDone done) {
    std::string qm = as_path(qm_path());
    if (!files::is_executable(qm)) return answer_later(std::move(done));
    // Standard input, environment and working folder inherited; every other
    // descriptor closed in the child; standard error to the null device.
    gchar* argv[] = {qm.data(), const_cast<gchar*>("attention"), const_cast<gchar*>("pill"), nullptr};
    auto* run = new ToolRun;
    run->done = std::move(done);
    auto flags = GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_CHILD_INHERITS_STDIN);
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, flags, nullptr, nullptr, &run->pid, nullptr, &run->out,
                                  nullptr, nullptr)) {
        EntryDone d = std::move(run->done);
        delete run;
        return answer_later(std::move(d));
    }
    g_unix_set_fd_nonblocking(run->out, TRUE, nullptr);
    run->out_watch = g_unix_fd_add(run->out, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_tool_output, run);
    g_child_watch_add(run->pid, on_tool_exit, run);
    run->timer = g_timeout_add(tool_timeout_ms, on_tool_timeout, run);
}

Config read_config() {
    auto text = files::read_optional(files::join(state_dir(), config_name), true, config_limit);
    if (!text || !is_valid_utf8(*text)) return Config{};
    return parse_config(*text);
}

void jump(const std::string& pane) {
    std::string qm = as_path(qm_path());
    if (qm.empty()) return;
    proc::Cmd c = proc::cmd(qm, {"attention", "door", "goto", pane});
    c.inherit_output = true;
    (void)proc::spawn_detached(c);
}

}  // namespace qm::pill
