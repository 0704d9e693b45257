/*
 * Start-up helpers. They find HOME and this program's path, build PATH, open and migrate the state
 * database, and link the bundled qm tool into ~/.local/bin. They also run a body on a named
 * pthread, claim the per-user instance lock, and end the process on fatal errors.
 */
#include "app/startup.hpp"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/text.hpp"

namespace qm::startup {

std::optional<std::string> home() {
    const char* h = std::getenv("HOME");
    // A HOME that is unset, relative or not valid UTF-8 counts as none.
    if (!h || h[0] != '/' || !is_valid_utf8(h)) return std::nullopt;
    return std::string(h);
}

std::vector<std::string> path_entries(std::string_view home) {
    std::string h(home);
    return {
        h + "/.local/bin",
        // Where a language toolchain installs the command-line tools a user adds.
        h + "/.cargo/bin",
        "/opt/homebrew/bin",
        "/opt/homebrew/sbin",
        "/usr/local/bin",
        "/usr/local/sbin",
    };
}

// For example, home /h with inherited /usr/bin gives
// /h/.local/bin:/h/.cargo/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/usr/bin.
// An empty or absent inherited PATH adds no trailing colon.
std::string path_value(std::string_view home, const std::optional<std::string>& inherited) {
    std::string out;
    for (const auto& e : path_entries(home)) {
        if (!out.empty()) out += ':';
        out += e;
    }
    if (inherited && !inherited->empty()) {
        out += ':';
        out += *inherited;
    }
    return out;
}

void set_path() {
    // Without a HOME, the entries are built from "", giving /.local/bin and /.cargo/bin.
    auto h = home();
    ::setenv("PATH", path_value(h ? *h : "", env_raw("PATH")).c_str(), 1);
}

Result<state::Db> open_state() {
    auto dir = state::app_data_dir();
    if (auto r = files::create_dirs(dir); !r) return r.context("create app data dir: ");
    auto db = state::DbPool::open(files::join(dir, "state.db"));
    if (!db) return db.context("open state.db: ");
    // Migrations run on one pooled connection before the Db is returned, so a caller never
    // receives an unmigrated database.
    auto migrated = (*db)->with_conn([](db::Conn& c) { return state::run_migrations(c); });
    if (!migrated) return migrated.context("migrate state.db: ");
    return *db;
}

std::string state_failure(std::string_view inner) {
    return "quiltmark: failed to initialize state.db: " + std::string(inner);
}

std::optional<std::string> program_path() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // A result that fills the whole buffer may have been cut short, so it counts as a failure,
    // like an error does.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::optional<std::string> tool_file(const std::string& program) {
    auto dir = files::parent_or_none(program);
    if (!dir) return std::nullopt;
    std::vector<std::string> candidates;
    // The Resources folder beside the program's folder is tried first; for example, /a/MacOS/app
    // tries /a/Resources/qm and then /a/MacOS/qm.
    if (auto up = files::parent_or_none(*dir)) candidates.push_back(files::join(files::join(*up, "Resources"), "qm"));
    candidates.push_back(files::join(*dir, "qm"));
    for (const auto& c : candidates)
        if (files::is_file(c)) return c;
    return std::nullopt;
}

std::string not_a_link(const std::string& link, const std::string& tool) {
    return "quiltmark: " + link + " is not a link; left as is (this app's qm is " + tool + ")";
}

void link_qm(const std::optional<std::string>& program, const std::optional<std::string>& home,
             std::FILE* err) {
    if (!program || !files::parent_or_none(*program)) return;
    auto tool = tool_file(*program);
    if (!tool || !home) return;

    std::string bin = *home + "/.local/bin";
    if (auto r = files::create_dirs(bin); !r) {
        std::fprintf(err, "quiltmark: skip %s symlink (%s)\n", "qm", r.error().c_str());
        return;
    }
    std::string link = bin + "/qm";
    struct stat st{};
    const bool there = ::lstat(link.c_str(), &st) == 0;
    // A file or folder of the user's at that name is theirs: nothing is
    // installed before they ask for it, so it stays, and they are told.
    if (there && !S_ISLNK(st.st_mode)) {
        std::fprintf(err, "%s\n", not_a_link(link, *tool).c_str());
        return;
    }
    if (there) {
        std::string target(4096, '\0');
        ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        // A target that cannot be read, or that fills the buffer, is not compared, so the link is
        // replaced.
        if (n > 0 && static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            // The link already points at this tool, so nothing needs to change.
            if (files::same_path(target, *tool)) return;
        }
    }

    int e = 0;
    if (!there) {
        // Made in one call, which fails rather than replace anything that
        // appeared meanwhile.
        if (::symlink(tool->c_str(), link.c_str()) != 0) e = errno;
    } else {
        // A new link beside the old one is renamed over it, so a hook that
        // runs `qm` meanwhile finds either the old link or the new one, never
        // nothing.
        std::string fresh = bin + "/.qm.link-" + std::to_string(::getpid());
        ::unlink(fresh.c_str());
        // A leftover from an earlier start with the same pid was unlinked just before, so this
        // symlink does not fail on it.
        if (::symlink(tool->c_str(), fresh.c_str()) != 0) {
            e = errno;
        } else if (::rename(fresh.c_str(), link.c_str()) != 0) {
            // If rename fails, the old link stays, and the fresh link is removed so it does not
            // linger in the folder.
            e = errno;
            ::unlink(fresh.c_str());
        }
    }
    if (e)
        std::fprintf(err, "quiltmark: could not symlink %s → %s (%s)\n", link.c_str(), tool->c_str(),
                     os_error(e).c_str());
}

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    // The thread takes ownership of the ThreadStart and frees it on return, whether body returns
    // or throws.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    // An exception ends this thread only, as a failed worker should, not the app.
    try {
        start->body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quiltmark: thread %s failed: %s\n", start->name.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "quiltmark: thread %s failed\n", start->name.c_str());
    }
    return nullptr;
}

}  // namespace

Status on_thread(const char* name, size_t stack, std::function<void()> body, bool detach) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A stack of 0 keeps the default size.
    if (stack) pthread_attr_setstacksize(&attr, stack);
    if (detach) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Allocated on the heap because a detached thread may outlive this call. If pthread_create
    // fails, it is freed below instead.
    auto* start = new ThreadStart{name, std::move(body)};
    pthread_t t;
    int rc = pthread_create(&t, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return fail(os_error(rc));
    }
    // When not detached, the call waits for body to finish, so body runs synchronously but on the
    // new thread's stack.
    if (!detach) pthread_join(t, nullptr);
    return {};
}

Result<InstanceClaim> claim_instance(const std::string& dir) {
    const std::string path = files::join(dir, instance_lock);
    InstanceClaim claim;
    auto lock = files::Lock::take(path, files::lock_try);
    if (!lock) return lock.context(path + ": ");
    int fd = lock->fd.fd;
    if (!lock->held) {
        std::string text;
        // Up to 32 bytes of the holder's file are read. Only a successful read whose trimmed text
        // is a positive integer sets other; otherwise the claim returns with nothing set.
        if (files::read_all(fd, text, 32) == 0)
            if (auto pid = parse_int<int32_t>(trim(text)); pid && *pid > 0) claim.other = *pid;
        return claim;
    }
    // The holder's id, for a later start to find it.
    std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating before writing at offset 0 means a longer old pid leaves no trailing digits
    // behind.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return fail(path + ": " + os_error(errno));
    claim.lock = std::move(lock->fd);
    return claim;
}

void die(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    // _Exit skips static destructors and atexit handlers, which is why stderr is flushed just
    // before.
    std::_Exit(101);
}

}  // namespace qm::startup
