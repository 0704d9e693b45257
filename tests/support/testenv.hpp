#pragma once
// Test fixtures shared by every suite: temp folders, environment overrides
// that are put back, and a private tmux server on its own socket folder.
#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace qm::test {

// A fresh folder under /tmp (short, so tmux socket paths stay short), removed
// with everything in it when the object goes away.
class TempDir {
public:
    explicit TempDir(const char* prefix = "qmt");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Sets or unsets variables for the life of the object.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temp HOME and a private tmux socket folder (TMUX_TMPDIR), TMUX and
// TMUX_PANE unset; the "quiltmark" server on that folder is killed at the end.
class TmuxEnv {
public:
    TmuxEnv();
    ~TmuxEnv();
    const std::string& home() const { return home_.path(); }
    const std::string& tmpdir() const { return sock_.path(); }
    // Runs /usr/bin/tmux -L quiltmark with the arguments; answers stdout, trimmed of the last newline.
    std::string tmux(const std::vector<std::string>& args, int* exit_code = nullptr) const;
    ScopedEnv& env() { return env_; }

private:
    TempDir home_{"qmh"};
    TempDir sock_{"qms"};
    ScopedEnv env_;
};

// A private session bus, so what a test starts on it stays inside the test.
// The services it activates (settings, accessibility, documents) keep their
// files under `home`, never the user's. `address` is empty when it failed.
class SessionBus {
public:
    // With a configuration file, the bus runs by it instead of the standard
    // session configuration.
    explicit SessionBus(const std::string& home, const std::string& config_file = {});
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    const std::string& address() const { return address_; }

private:
    int pid_ = -1;
    std::string address_;
};

// For tests that start GTK or the web view: they keep settings, caches and
// recent files under HOME and start services on the session bus, so HOME is a
// temp folder and, with a display, the bus is one of our own. Set up before
// any of them starts (a namespace-scope object).
struct PrivateGuiHome {
    TempDir dir{"qmh"};
    std::optional<SessionBus> bus;
    PrivateGuiHome();
};

// Built with AddressSanitizer (make asan): the process reserves terabytes of
// address space for its shadow and keeps freed memory in quarantine, so a
// bound on a process's memory cannot hold; such checks stand down.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif

// Polls until `ok` holds; false once `limit` has passed. For what another
// process does in its own time: tests assert on the outcome, never on time.
template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ok();
}

// Real git confined to a temp tree: HOME, no repository found above
// `ceiling`, no system config, a fixed identity, and nothing inherited that
// points git at another repository.
void set_git_env(ScopedEnv& env, const std::string& home, const std::string& ceiling);

// Writes a file (creating parent folders) with the given mode.
void write_file(const std::string& path, const std::string& text, unsigned mode = 0644);
std::string read_file(const std::string& path);
// Runs a shell command line; answers its stdout.
std::string sh(const std::string& line, int* exit_code = nullptr);

}  // namespace qm::test
