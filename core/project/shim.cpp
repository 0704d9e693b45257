#include "core/project/shim.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "core/base/files.hpp"
#include "core/base/host.hpp"
#include "core/base/text.hpp"

extern char** environ;

namespace qm::project::shim {

namespace {

// Pane and window commands, each followed by its short alias. Every other
// command passes through untouched.
constexpr std::array<std::string_view, 52> targeted_commands = {
    "display-message",     "display",  "capture-pane",    "capturep", "list-panes",    "lsp",
    "send-keys",           "send",     "split-window",    "splitw",   "select-pane",   "selectp",
    "kill-pane",           "killp",    "respawn-pane",    "respawnp", "resize-pane",   "resizep",
    "pipe-pane",           "pipep",    "clear-history",   "clearhist", "last-pane",    "lastp",
    "select-window",       "selectw",  "kill-window",     "killw",    "rename-window", "renamew",
    "respawn-window",      "respawnw", "resize-window",   "resizew",  "rotate-window", "rotatew",
    "select-layout",       "selectl",  "next-layout",     "nextl",    "previous-layout", "prevl",
    "paste-buffer",        "pasteb",   "set-option",      "set",      "set-window-option", "setw",
    "show-options",        "show",     "show-window-options", "showw",
};

bool is_targeted(std::string_view word) {
    for (auto name : targeted_commands)
        if (name == word) return true;
    return false;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the caller named a target: "-t", "-t<value>", or a cluster of
// single-letter flags holding a "t" after its first letter ("-lt", "-Nt").
bool names_target(std::string_view w) {
    if (w.starts_with("-t")) return true;
    return w.size() >= 3 && w[0] == '-' && ascii_letter(w[1]) && w.find('t', 2) != std::string_view::npos;
}

// The socket name in a TMUX value: the path before the first ",", after its last "/".
std::string_view socket_name(std::string_view tmux) {
    return files::base_name(tmux.substr(0, tmux.find(',')));
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};

FileId self_file() {
    FileId id;
    struct stat st{};
#if defined(__APPLE__)
    char buf[4096];
    uint32_t size = sizeof buf;
    if (_NSGetExecutablePath(buf, &size) != 0 || ::stat(buf, &st) != 0) return id;
#else
    if (::stat("/proc/self/exe", &st) != 0) return id;
#endif
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.known = true;
    return id;
}

// True when the candidate is this very program (for instance the
// ~/.local/bin/tmux link in front of the real tmux): executing it would loop.
bool is_self(const std::string& candidate, const FileId& self) {
    struct stat st{};
    return self.known && ::stat(candidate.c_str(), &st) == 0 && st.st_dev == self.dev && st.st_ino == self.ino;
}

// Runs the file as execvp does: a file the kernel cannot start (a script
// without a "#!" line) is handed to /bin/sh. Returns only on failure.
void exec_file(const std::string& file, char* const* argv) {
    ::execve(file.c_str(), argv, environ);
    if (errno != ENOEXEC) return;
    std::vector<char*> sh{const_cast<char*>("/bin/sh"), const_cast<char*>(file.c_str())};
    for (char* const* a = argv + 1; *a; ++a) sh.push_back(*a);
    sh.push_back(nullptr);
    ::execve(sh[0], sh.data(), environ);
    errno = ENOEXEC;
}

// Executes the program as execvp would, but never this program itself.
// Returns the errno to report.
int exec_real(const std::string& real, char* const* argv) {
    FileId self = self_file();
    if (real.find('/') != std::string::npos) {
        if (is_self(real, self)) return ENOENT;
        exec_file(real, argv);
        return errno;
    }
    if (real.empty()) return ENOENT;
    const char* path_env = std::getenv("PATH");
    std::string_view path = path_env ? path_env : "/bin:/usr/bin";
    bool denied = false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string_view::npos) end = path.size();
        std::string candidate(path.substr(start, end - start));
        if (candidate.empty()) candidate = ".";
        candidate += '/';
        candidate += real;
        start = end + 1;
        if (is_self(candidate, self)) continue;
        exec_file(candidate, argv);
        switch (errno) {
            case EACCES:
                denied = true;
                break;
            case ENOENT:
            case ENOTDIR:
            case ESTALE:
            case ENODEV:
            case ETIMEDOUT:
                break;
            default:
                return errno;
        }
    }
    return denied ? EACCES : ENOENT;
}

}  // namespace

std::optional<std::vector<std::string>> decide(const std::vector<std::string>& args,
                                               const std::optional<std::string>& tmux,
                                               const std::optional<std::string>& pane) {
    if (!tmux || tmux->empty() || !pane || pane->empty()) return std::nullopt;
    std::string_view socket = socket_name(*tmux);

    std::vector<std::string> out;
    out.reserve(args.size() + 2);
    size_t i = 0;
    for (;; ++i) {
        if (i == args.size()) return std::nullopt;
        std::string_view w = args[i];
        if (w == "-L") {
            if (i + 1 == args.size() || args[i + 1] != socket) return std::nullopt;
            out.push_back(args[i]);
            out.push_back(args[++i]);
            continue;
        }
        if (w.size() >= 3 && w.starts_with("-L")) {
            if (w.substr(2) != socket) return std::nullopt;
            out.push_back(args[i]);
            continue;
        }
        // An explicit socket path, or a flag whose value would be read as the command.
        if (w.starts_with("-S") || w == "-T" || w == "-c" || w == "-f") return std::nullopt;
        if (w.starts_with("-")) {
            out.push_back(args[i]);
            continue;
        }
        break;
    }

    const size_t command = i;
    if (!is_targeted(args[command])) return std::nullopt;
    for (size_t k = command + 1; k < args.size(); ++k) {
        std::string_view w = args[k];
        if (w == ";" || w == "--") break;
        if (names_target(w)) return std::nullopt;
    }

    out.push_back(args[command]);
    out.emplace_back("-t");
    out.push_back(*pane);
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(command) + 1, args.end());
    return out;
}

int exec(const std::vector<std::string>& args) {
    std::string real = env_nonempty("QM_TMUX_SHIM_REAL").value_or(host::tmux_program);
    auto decided = decide(args, env_raw("TMUX"), env_raw("TMUX_PANE"));
    const std::vector<std::string>& final_args = decided ? *decided : args;

    std::vector<char*> argv;
    argv.reserve(final_args.size() + 2);
    argv.push_back(real.data());
    for (const auto& a : final_args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int err = exec_real(real, argv.data());
    (void)files::write_all(STDERR_FILENO, "tmux: " + lossy_utf8(real) + ": " + os_error(err) + "\n");
    return 127;
}

}  // namespace qm::project::shim
