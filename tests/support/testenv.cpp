/*
 * Implements the shared fixtures: temp folders removed with their contents, environment changes
 * put back, a private tmux server and a session bus that end with their owner, and small file and
 * shell helpers. Each object ties its cleanup to its destructor, so a test's state is restored
 * even when an assertion returns early.
 */
#include "tests/support/testenv.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <csignal>
#include <stdexcept>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/process.hpp"

namespace qm::test {

TempDir::TempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp replaces the six X's in place and creates the folder with owner-only access.
    // canonical resolves any link in /tmp, so path() matches what processes report.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable first so read-only test folders go too.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped so a target outside the tree never changes. Only folders need write
        // and search bits for remove_all to delete their entries. Errors go to ec, so the
        // destructor never throws.
        if (!it->is_symlink(ec) && it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void ScopedEnv::remember(const std::string& name) {
    // Only the first value seen is kept, so repeated set or unset calls still restore the value
    // from before the object's first change.
    for (const auto& s : saved_)
        if (s.first == name) return;
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    // A variable that was absent before is removed again, not set to an empty value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

TmuxEnv::TmuxEnv() {
    env_.set("HOME", home_.path());
    env_.set("TMUX_TMPDIR", sock_.path());
    env_.unset("TMUX");
    env_.unset("TMUX_PANE");
}

TmuxEnv::~TmuxEnv() {
    // env_ is destroyed only after this body, so TMUX_TMPDIR still points at the private socket
    // folder when the server is killed.
    auto c = proc::cmd("/usr/bin/tmux", {"-L", "quiltmark", "kill-server"});
    (void)proc::run(c);
}

SessionBus::SessionBus(const std::string& home, const std::string& config_file) {
    int out[2];
    // If the pipe or the fork fails, pid_ stays negative, the read loop is skipped and address_
    // stays empty.
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        // The services the bus starts (accessibility among them) are its
        // children: in a process group of their own they end with it, and
        // with no hold on the test's output, which the test runner waits on.
        ::setpgid(0, 0);
        ::setenv("HOME", home.c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
        ::dup2(out[1], 1);
        if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
        ::close(out[0]);
        std::string config = config_file.empty() ? "--session" : "--config-file=" + config_file;
        ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--print-address=1", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // Reads one byte at a time up to the first newline, because --print-address=1 writes the
    // address as one line to the pipe.
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
}

// A negative pid signals the whole process group the child created, so the services the bus
// started end with it.
SessionBus::~SessionBus() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string TmuxEnv::tmux(const std::vector<std::string>& args, int* exit_code) const {
    std::vector<std::string> full{"-L", "quiltmark"};
    full.insert(full.end(), args.begin(), args.end());
    auto c = proc::cmd("/usr/bin/tmux", full);
    // Sets the locale so tmux treats the client as UTF-8 capable and its output keeps non-ASCII
    // characters.
    c.env.emplace_back("LC_CTYPE", "C.UTF-8");
    auto r = proc::run(c);
    if (!r) {
        if (exit_code) *exit_code = -1;
        return {};
    }
    if (exit_code) *exit_code = r->code.value_or(-1);
    std::string out = r->out;
    // Only one trailing newline is removed, so "a\nb\n" becomes "a\nb". A run that could not
    // start, or that has no exit code, reports -1.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void set_git_env(ScopedEnv& env, const std::string& home, const std::string& ceiling) {
    env.set("HOME", home);
    env.set("GIT_CEILING_DIRECTORIES", ceiling);
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    env.set("GIT_AUTHOR_NAME", "Test");
    env.set("GIT_AUTHOR_EMAIL", "test@example.com");
    env.set("GIT_COMMITTER_NAME", "Test");
    env.set("GIT_COMMITTER_EMAIL", "test@example.com");
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) env.unset(v);
}

void write_file(const std::string& path, const std::string& text, unsigned mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    // The mode is applied after writing, so a mode without owner write, such as 0444, still gets
    // its content.
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // Reads the whole file as bytes. A missing file gives an empty string.
    ss << f.rdbuf();
    return ss.str();
}

std::string sh(const std::string& line, int* exit_code) {
    auto r = proc::run(proc::cmd("/bin/sh", {"-c", line}));
    if (!r) {
        if (exit_code) *exit_code = -1;
        return {};
    }
    if (exit_code) *exit_code = r->code.value_or(-1);
    return r->out;
}

PrivateGuiHome::PrivateGuiHome() {
    // The private bus starts only when a display is present. Its address is exported before any
    // GUI code reads it, and the XDG variables are unset below so libraries fall back to folders
    // under the new HOME.
    if (std::getenv("DISPLAY")) {
        bus.emplace(dir.path());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }
    ::setenv("HOME", dir.path().c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
}

}  // namespace qm::test
