#include "core/base/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

extern char** environ;

namespace qm::proc {

namespace {

using files::Fd;

// A fresh environment block: ours, with the overrides applied.
std::vector<std::string> build_env(const Cmd& cmd) {
    std::map<std::string, std::string> order_free;
    std::vector<std::string> out;
    std::vector<std::string> keys;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string k = kv.substr(0, eq);
        if (order_free.emplace(k, kv.substr(eq + 1)).second) keys.push_back(k);
    }
    for (const auto& [k, v] : cmd.env) {
        if (v) {
            if (order_free.insert_or_assign(k, *v).second) keys.push_back(k);
        } else {
            order_free.erase(k);
        }
    }
    // A name removed and set again is listed twice in `keys`: it goes out once.
    for (const auto& k : keys) {
        auto it = order_free.find(k);
        if (it == order_free.end()) continue;
        out.push_back(k + "=" + it->second);
        order_free.erase(it);
    }
    return out;
}

std::optional<std::string> env_path_override(const Cmd& cmd) {
    for (const auto& [k, v] : cmd.env)
        if (k == "PATH") return v ? *v : std::string();
    return std::nullopt;
}

std::vector<char*> c_array(std::vector<std::string>& items) {
    std::vector<char*> v;
    v.reserve(items.size() + 1);
    for (auto& s : items) v.push_back(s.data());
    v.push_back(nullptr);
    return v;
}

void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

std::optional<std::string> find_program(const std::string& name, const std::optional<std::string>& path) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return name;
    std::string p;
    if (path) {
        p = *path;
    } else if (const char* e = std::getenv("PATH")) {
        p = e;
    } else {
        p = "/usr/bin:/bin";
    }
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + name;
        if (files::is_executable(cand)) return cand;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {
// The C interfaces cut a text at a NUL byte: a child would get another
// argument, folder or variable than the one asked for. Refused whole instead.
Status refuse_nul(const Cmd& cmd) {
    auto check = [](std::string_view what, std::string_view text) -> Status {
        if (has_nul(text)) return fail(std::string(what) + " holds a NUL byte: " + shown(text));
        return {};
    };
    if (auto s = check("the program", cmd.program); !s) return s;
    for (const auto& a : cmd.args)
        if (auto s = check("an argument", a); !s) return s;
    if (cmd.cwd)
        if (auto s = check("the folder", *cmd.cwd); !s) return s;
    for (const auto& [name, value] : cmd.env)
        if (auto s = check("the environment", name + "=" + value.value_or("")); !s) return s;
    return {};
}

// What both ways of starting a child need: the resolved program, the
// argument vector and a fresh environment block.
struct Prepared {
    std::string program;
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

Result<Prepared> prepare(const Cmd& cmd) {
    if (auto s = refuse_nul(cmd); !s) return s.error();
    auto prog = find_program(cmd.program, env_path_override(cmd));
    if (!prog) return fail(os_error(ENOENT));
    Prepared p{std::move(*prog), {cmd.program}, build_env(cmd)};
    p.argv.insert(p.argv.end(), cmd.args.begin(), cmd.args.end());
    return p;
}

// Our ends of the child's standard streams; closed where nothing is piped.
struct Streams {
    Fd in;    // the input bytes go here
    Fd out;
    Fd err;
};

Status open_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(os_error(errno));
    read_end.fd = p[0];
    write_end.fd = p[1];
    return {};
}

// The pipes the command needs, ours and the child's ends, and the null
// device when it reads nothing. Nothing is set up for what it inherits.
Status open_streams(const Cmd& cmd, Streams& ours, Streams& child) {
    if (cmd.input == Input::bytes)
        if (auto s = open_pipe(child.in, ours.in); !s) return s;
    if (!cmd.inherit_output) {
        if (auto s = open_pipe(ours.out, child.out); !s) return s;
        if (auto s = open_pipe(ours.err, child.err); !s) return s;
    }
    if (cmd.input == Input::null) {
        child.in.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (child.in.fd < 0) return fail(os_error(errno));
    }
    return {};
}

// Every action is checked: one that could not be recorded would start the
// child with the wrong input, output or folder.
int add_actions(posix_spawn_file_actions_t& fa, const Cmd& cmd, const Streams& child) {
    int rc = 0;
    if (child.in) rc = posix_spawn_file_actions_adddup2(&fa, child.in.fd, 0);
    if (!rc && child.out) rc = posix_spawn_file_actions_adddup2(&fa, child.out.fd, 1);
    if (!rc && child.err) rc = posix_spawn_file_actions_adddup2(&fa, child.err.fd, 2);
    if (!rc && cmd.cwd) rc = posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());
    return rc;
}

// Children get default dispositions and an empty mask, whatever ours are.
int default_signals(posix_spawnattr_t& attr) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    int rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return rc;
}

// Starts the child on its ends of the streams and keeps ours; the child's
// ends close here, so reading ours ends when the child's output does.
Result<pid_t> spawn(const Cmd& cmd, Prepared& start, Streams& ours) {
    Streams child;
    if (auto s = open_streams(cmd, ours, child); !s) return s.error();
    auto argv = c_array(start.argv);
    auto envp = c_array(start.env);
    posix_spawn_file_actions_t fa;
    if (int rc = posix_spawn_file_actions_init(&fa)) return fail(os_error(rc));
    if (int rc = add_actions(fa, cmd, child)) {
        posix_spawn_file_actions_destroy(&fa);
        return fail(os_error(rc));
    }
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&fa);
        return fail(os_error(rc));
    }
    pid_t pid = -1;
    int rc = default_signals(attr);
    if (!rc) rc = ::posix_spawn(&pid, start.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(os_error(rc));
    return pid;
}

// A child that stops reading must not kill us with SIGPIPE, whatever the
// process's own disposition: block it on this thread while we write and
// swallow the one our writes raised.
struct SigpipeGuard {
    bool on;
    sigset_t pipe_set{}, old_mask{};
    bool was_pending = false;

    explicit SigpipeGuard(bool writes) : on(writes) {
        if (!on) return;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
        was_pending = pending();
    }
    ~SigpipeGuard() {
        if (!on) return;
        if (pending() && !was_pending) {
            timespec zero{0, 0};
            sigtimedwait(&pipe_set, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

    static bool pending() {
        sigset_t set;
        sigpending(&set);
        return sigismember(&set, SIGPIPE);
    }
};

using Clock = std::chrono::steady_clock;

// When the child is killed, if it has a time limit at all.
struct Deadline {
    bool timed = false;
    Clock::time_point at;
};

// Reads what the pipe holds; its end, or an error, closes it.
void drain(const pollfd& p, Fd& fd, std::string& into) {
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[65536];
    ssize_t r = ::read(fd.fd, buf, sizeof buf);
    if (r > 0) into.append(buf, static_cast<size_t>(r));
    else if (r == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
}

// Writes what the pipe takes of the input left; closes it once all is
// written, or when the child stopped reading (noted in the output).
void feed(const pollfd& p, Fd& fd, const std::string& bytes, size_t& written, Output& res) {
    if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) return;
    ssize_t w = ::write(fd.fd, bytes.data() + written, bytes.size() - written);
    if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == bytes.size()) fd.reset();
    } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        res.input_error = os_error(errno);
        fd.reset();
    }
}

// Writes the input and reads both outputs in one poll loop until every pipe
// has closed, or the deadline has passed and the child is killed.
void pump(pid_t pid, Streams& io, const std::string& input, const Deadline& deadline, Output& res) {
    size_t written = 0;
    if (io.in) {
        if (input.empty()) io.in.reset();
        else set_nonblock(io.in.fd);
    }
    while (io.out || io.err || io.in) {
        int wait_ms = -1;
        if (deadline.timed) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - Clock::now());
            if (left.count() <= 0) {
                // A grandchild may hold the pipes open: stop reading, not just the child.
                ::kill(pid, SIGKILL);
                res.timed_out = true;
                return;
            }
            wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
        }
        pollfd fds[3];
        int n = 0;
        auto watch = [&](const Fd& fd, short events) {
            if (!fd) return -1;
            fds[n] = {fd.fd, events, 0};
            return n++;
        };
        const int at_out = watch(io.out, POLLIN), at_err = watch(io.err, POLLIN), at_in = watch(io.in, POLLOUT);
        if (::poll(fds, n, wait_ms) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (at_out >= 0) drain(fds[at_out], io.out, res.out);
        if (at_err >= 0) drain(fds[at_err], io.err, res.err);
        if (at_in >= 0) feed(fds[at_in], io.in, input, written, res);
    }
}

// The pipes closed but the child may still be running: waits for it without
// blocking past the deadline, then kills it. Answers whether it was reaped.
bool reap_by(pid_t pid, Clock::time_point deadline, int& status, Output& res) {
    for (;;) {
        pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited > 0) return true;
        if (waited < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            res.timed_out = true;
            return false;
        }
        ::usleep(10'000);
    }
}

// Waits for the child and records how it ended. Without the child's status
// (children reaped elsewhere) nothing says it succeeded.
Status reap(pid_t pid, const Deadline& deadline, Output& res) {
    int status = 0;
    const bool reaped = deadline.timed && !res.timed_out && reap_by(pid, deadline.at, status, res);
    if (!reaped) {
        pid_t waited;
        while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited < 0) return fail(os_error(errno));
    }
    if (WIFEXITED(status)) res.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
    return {};
}

}  // namespace

Result<Output> run(const Cmd& cmd) {
    auto start = prepare(cmd);
    if (!start) return start.error();
    Streams io;
    auto pid = spawn(cmd, *start, io);
    if (!pid) return pid.error();
    const Deadline deadline{cmd.timeout.has_value(), Clock::now() + cmd.timeout.value_or(std::chrono::milliseconds(0))};
    Output res;
    {
        SigpipeGuard guard(cmd.input == Input::bytes && !cmd.input_bytes.empty());
        pump(*pid, io, cmd.input_bytes, deadline, res);
    }
    if (auto s = reap(*pid, deadline, res); !s) return s.error();
    return res;
}

namespace {

// The error number a failed start sends back, then the child's end.
[[noreturn]] void report_and_exit(int report, int err, int code) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(code);
}

// Default dispositions, an empty mask, the null device for input (and for
// output unless inherited): what a program started on its own would get.
void reset_for_exec(bool inherit_output) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int nul = ::open("/dev/null", O_RDWR);
    if (nul < 0) return;
    ::dup2(nul, 0);
    if (!inherit_output) {
        ::dup2(nul, 1);
        ::dup2(nul, 2);
    }
    if (nul > 2) ::close(nul);
}

// The forked child: a session of its own, then a grandchild that nobody
// waits for runs the program. Only async-signal-safe calls from here on.
[[noreturn]] void run_grandchild(const Cmd& cmd, const Prepared& start, char* const* argv, char* const* envp,
                                 int report) {
    ::setsid();
    pid_t grand = ::fork();
    if (grand < 0) report_and_exit(report, errno, 1);
    if (grand > 0) ::_exit(0);
    reset_for_exec(cmd.inherit_output);
    if (cmd.cwd && ::chdir(cmd.cwd->c_str()) != 0) report_and_exit(report, errno, 127);
    ::execve(start.program.c_str(), argv, envp);
    report_and_exit(report, errno, 127);
}

// The child ends as soon as the grandchild is forked; the report pipe closes
// at the grandchild's exec, or carries why it did not get there.
Status wait_for_start(pid_t child, Fd& report) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int e = 0;
    ssize_t r;
    while ((r = ::read(report.fd, &e, sizeof e)) < 0 && errno == EINTR) {
    }
    if (r == static_cast<ssize_t>(sizeof e)) return fail(os_error(e));
    return {};
}

}  // namespace

Status spawn_detached(const Cmd& cmd) {
    auto start = prepare(cmd);
    if (!start) return start.error();
    // Built before the fork: the child may not allocate.
    auto argv = c_array(start->argv);
    auto envp = c_array(start->env);
    Fd report_read, report_write;
    if (auto s = open_pipe(report_read, report_write); !s) return s;
    pid_t child = ::fork();
    if (child < 0) return fail(os_error(errno));
    if (child == 0) run_grandchild(cmd, *start, argv.data(), envp.data(), report_write.fd);
    report_write.reset();
    return wait_for_start(child, report_read);
}

}  // namespace qm::proc
