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
    if (auto s = refuse_nul(cmd); !s) return s;
    auto prog = find_program(cmd.program, env_path_override(cmd));
    if (!prog) return fail(os_error(ENOENT));
    Prepared p{std::move(*prog), {cmd.program}, build_env(cmd)};
    p.argv.insert(p.argv.end(), cmd.args.begin(), cmd.args.end());
    return p;
}

}  // namespace

Result<Output> run(const Cmd& cmd) {
    auto start = prepare(cmd);
    if (!start) return start;
    const std::string* prog = &start->program;
    auto argv = c_array(start->argv);
    auto envp = c_array(start->env);

    int in_p[2] = {-1, -1}, out_p[2] = {-1, -1}, err_p[2] = {-1, -1};
    if (cmd.input == Input::bytes && ::pipe2(in_p, O_CLOEXEC) != 0) return fail(os_error(errno));
    Fd in_r(in_p[0]), in_w(in_p[1]);
    if (!cmd.inherit_output) {
        if (::pipe2(out_p, O_CLOEXEC) != 0) return fail(os_error(errno));
        if (::pipe2(err_p, O_CLOEXEC) != 0) {
            int e = errno;
            ::close(out_p[0]);
            ::close(out_p[1]);
            return fail(os_error(e));
        }
    }
    Fd out_r(out_p[0]), out_w(out_p[1]), err_r(err_p[0]), err_w(err_p[1]);
    Fd devnull;
    if (cmd.input == Input::null) {
        devnull.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull.fd < 0) return fail(os_error(errno));
    }

    // Every action is checked: one that could not be recorded would start the
    // child with the wrong input, output or folder.
    posix_spawn_file_actions_t fa;
    if (int rc = posix_spawn_file_actions_init(&fa)) return fail(os_error(rc));
    int rc = 0;
    if (cmd.input == Input::bytes) rc = posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
    if (!rc && cmd.input == Input::null) rc = posix_spawn_file_actions_adddup2(&fa, devnull.fd, 0);
    if (!rc && !cmd.inherit_output) rc = posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    if (!rc && !cmd.inherit_output) rc = posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
    if (!rc && cmd.cwd) rc = posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());
    if (rc) {
        posix_spawn_file_actions_destroy(&fa);
        return fail(os_error(rc));
    }

    posix_spawnattr_t attr;
    if ((rc = posix_spawnattr_init(&attr))) {
        posix_spawn_file_actions_destroy(&fa);
        return fail(os_error(rc));
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    if (!rc) rc = ::posix_spawn(&pid, prog->c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(os_error(rc));

    in_r.reset();
    out_w.reset();
    err_w.reset();
    devnull.reset();

    // A child that stops reading must not kill us with SIGPIPE, whatever the
    // process's own disposition: block it on this thread while we write and
    // swallow the one our writes raised.
    sigset_t pipe_set, old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    bool guard_pipe = cmd.input == Input::bytes && !cmd.input_bytes.empty();
    bool pipe_was_pending = false;
    if (guard_pipe) {
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
        sigset_t pending;
        sigpending(&pending);
        pipe_was_pending = sigismember(&pending, SIGPIPE);
    }

    Output res;
    size_t written = 0;
    if (cmd.input == Input::bytes) {
        if (cmd.input_bytes.empty()) in_w.reset();
        else set_nonblock(in_w.fd);
    }
    char buf[65536];
    const bool timed = cmd.timeout.has_value();
    const auto deadline = std::chrono::steady_clock::now() + cmd.timeout.value_or(std::chrono::milliseconds(0));
    while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
        int wait_ms = -1;
        if (timed) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // A grandchild may hold the pipes open: stop reading, not just the child.
                ::kill(pid, SIGKILL);
                res.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
        }
        pollfd fds[3];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out_r.fd >= 0) { idx_out = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
        if (err_r.fd >= 0) { idx_err = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
        if (in_w.fd >= 0) { idx_in = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
        if (::poll(fds, n, wait_ms) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, Fd& fd, std::string& into) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = ::read(fd.fd, buf, sizeof buf);
            if (r > 0) into.append(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
        };
        drain(idx_out, out_r, res.out);
        drain(idx_err, err_r, res.err);
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(in_w.fd, cmd.input_bytes.data() + written, cmd.input_bytes.size() - written);
            if (w > 0) {
                written += static_cast<size_t>(w);
                if (written == cmd.input_bytes.size()) in_w.reset();
            } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                res.input_error = os_error(errno);
                in_w.reset();
            }
        }
    }
    if (guard_pipe) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !pipe_was_pending) {
            timespec zero{0, 0};
            sigtimedwait(&pipe_set, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    }
    int status = 0;
    pid_t waited;
    bool reaped = false;
    if (timed && !res.timed_out) {
        // The pipes closed but the child may still be running.
        for (;;) {
            waited = ::waitpid(pid, &status, WNOHANG);
            if (waited > 0) reaped = true;
            if (waited != 0 && !(waited < 0 && errno == EINTR)) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                res.timed_out = true;
                break;
            }
            ::usleep(10'000);
        }
    }
    if (!reaped)
        while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
    // Without the child's status (children reaped elsewhere) nothing says it succeeded.
    if (waited < 0) return fail(os_error(errno));
    if (WIFEXITED(status)) res.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
    return res;
}

Status spawn_detached(const Cmd& cmd) {
    auto start = prepare(cmd);
    if (!start) return start;
    const std::string* prog = &start->program;
    auto argv = c_array(start->argv);
    auto envp = c_array(start->env);
    const char* cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;

    // The grandchild reports an exec failure through this pipe (closed on exec).
    int rep[2];
    if (::pipe2(rep, O_CLOEXEC) != 0) return fail(os_error(errno));
    pid_t child = ::fork();
    if (child < 0) {
        int e = errno;
        ::close(rep[0]);
        ::close(rep[1]);
        return fail(os_error(e));
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::close(rep[0]);
        ::setsid();
        pid_t grand = ::fork();
        if (grand < 0) {
            int e = errno;
            (void)!::write(rep[1], &e, sizeof e);
            ::_exit(1);
        }
        if (grand > 0) ::_exit(0);
        struct sigaction sa{};
        sa.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) ::sigaction(s, &sa, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int nul = ::open("/dev/null", O_RDWR);
        if (nul >= 0) {
            ::dup2(nul, 0);
            if (!cmd.inherit_output) {
                ::dup2(nul, 1);
                ::dup2(nul, 2);
            }
            if (nul > 2) ::close(nul);
        }
        if (cwd && ::chdir(cwd) != 0) {
            int e = errno;
            (void)!::write(rep[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execve(prog->c_str(), argv.data(), envp.data());
        int e = errno;
        (void)!::write(rep[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(rep[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int e = 0;
    ssize_t r;
    while ((r = ::read(rep[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(rep[0]);
    if (r == static_cast<ssize_t>(sizeof e)) return fail(os_error(e));
    return {};
}

}  // namespace qm::proc
