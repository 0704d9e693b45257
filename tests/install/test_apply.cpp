// labels: unit slow
// wrap: rename mkdir symlink open write fsync unlink rmdir openat renameat symlinkat unlinkat
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/files.hpp"
#include "core/base/host.hpp"
#include "core/install/apply.hpp"
#include "core/install/apps.hpp"
#include "core/install/edit_text.hpp"
#include "core/install/fingerprint.hpp"
#include "core/install/manifest.hpp"
#include "core/install/uninstall.hpp"
#include "tests/support/snapshot.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;
using namespace qm::install;
namespace fs = std::filesystem;

// Fault injection: while `fault` is set, each call wrapped below asks it
// first and fails with EIO when it says so. Calls on a descriptor name the
// path the descriptor was opened on.
namespace {
// Set by a test to decide, for each wrapped call, whether that call fails. It receives the call's
// name and the path the call acts on; while it is empty every call goes through.
std::function<bool(const char* call, const char* path)> fault;
// Returns -1 with errno set to EIO when the hook asks for a failure, else 0. The wrappers treat
// any non-zero result as a refusal and then skip the real call.
int refuse(const char* call, const char* path) {
    if (fault && fault(call, path)) {
        errno = EIO;
        return -1;
    }
    return 0;
}
// Reads the /proc/self/fd link to learn the path a descriptor was opened on. An unreadable link
// gives an empty path, which no path-matching hook will match.
std::string fd_path(int fd) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
// Resolving the path costs a readlink, so it is skipped while no hook is set.
int refuse_fd(const char* call, int fd) { return fault ? refuse(call, fd_path(fd).c_str()) : 0; }
// A call relative to an open folder is named by the path it acts on, as the
// plain call is, so a test asks about either the same way.
int refuse_at(const char* call, int dirfd, const char* path) {
    if (!fault) return 0;
    // An absolute path, or one relative to the working folder, is already what the plain call
    // would receive. Otherwise the folder's own path is joined in front.
    if (path[0] == '/' || dirfd == AT_FDCWD) return refuse(call, path);
    return refuse(call, (fd_path(dirfd) + "/" + path).c_str());
}
// The calls themselves, found past the wrappers.
template <class F>
F* next(const char* name) {
    // RTLD_NEXT returns the next definition after this program's, which is the C library's. This
    // lets the wrappers and the program's own unlinkat reach the real call without recursing.
    return reinterpret_cast<F*>(::dlsym(RTLD_NEXT, name));
}
int real_unlinkat(int dirfd, const char* path, int flags) {
    // Looked up once and kept in a local static.
    static auto real = next<int(int, const char*, int)>("unlinkat");
    return real(dirfd, path, flags);
}
// Whether the calls std::filesystem makes from its own library reach `fault`
// too (see unlinkat below); off unless a test asks.
bool library_calls = false;
}  // namespace

extern "C" {
// With the linker wrapping each function named in the header, calls from the linked code reach the
// __wrap_ version, and __real_ names the original.
int __real_rename(const char*, const char*);
int __real_mkdir(const char*, mode_t);
int __real_symlink(const char*, const char*);
int __real_unlink(const char*);
int __real_rmdir(const char*);
int __real_open(const char*, int, ...);
ssize_t __real_write(int, const void*, size_t);
int __wrap_rename(const char* from, const char* to) {
    // Only the destination is offered to the hook, since that is where the change lands.
    return refuse("rename", to) ? -1 : __real_rename(from, to);
}
int __wrap_mkdir(const char* path, mode_t mode) { return refuse("mkdir", path) ? -1 : __real_mkdir(path, mode); }
int __wrap_symlink(const char* target, const char* path) {
    return refuse("symlink", path) ? -1 : __real_symlink(target, path);
}
int __wrap_unlink(const char* path) { return refuse("unlink", path) ? -1 : __real_unlink(path); }
int __wrap_rmdir(const char* path) { return refuse("rmdir", path) ? -1 : __real_rmdir(path); }
// The mode an open that may create a file passes after its flags.
static mode_t created_mode(int flags, va_list ap) {
    // A mode follows the flags only when O_CREAT or O_TMPFILE is set; reading it otherwise would
    // read an argument that was never passed. It arrives as int because of variadic promotion.
    return flags & (O_CREAT | O_TMPFILE) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}
int __wrap_open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = created_mode(flags, ap);
    va_end(ap);
    // The mode is always passed on, as zero when none was given, because open reads it only under
    // those flags.
    return refuse("open", path) ? -1 : __real_open(path, flags, mode);
}
int __wrap_openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = created_mode(flags, ap);
    va_end(ap);
    // The real openat is reached through dlsym rather than a __real_ name.
    static auto real = next<int(int, const char*, int, ...)>("openat");
    // A folder opened only to walk through it changes nothing.
    if (flags & O_PATH) return real(dirfd, path, flags, mode);
    // Reported as open, so a hook that matches open catches both forms.
    return refuse_at("open", dirfd, path) ? -1 : real(dirfd, path, flags, mode);
}
int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
    static auto real = next<int(int, const char*, int, const char*)>("renameat");
    // Named by its destination folder and name, as rename is.
    return refuse_at("rename", to_dir, to) ? -1 : real(from_dir, from, to_dir, to);
}
int __wrap_symlinkat(const char* target, int dirfd, const char* path) {
    static auto real = next<int(const char*, int, const char*)>("symlinkat");
    return refuse_at("symlink", dirfd, path) ? -1 : real(target, dirfd, path);
}
int __wrap_unlinkat(int dirfd, const char* path, int flags) {
    // Removing a folder reports as rmdir and removing a file as unlink, matching the names the
    // plain calls use.
    return refuse_at(flags & AT_REMOVEDIR ? "rmdir" : "unlink", dirfd, path) ? -1 : real_unlinkat(dirfd, path, flags);
}
// Named by the path of the file the descriptor writes to.
ssize_t __wrap_write(int fd, const void* buf, size_t n) { return refuse_fd("write", fd) ? -1 : __real_write(fd, buf, n); }
// Nothing here outlives a crash, so the sync itself is skipped: the sweep
// runs the install a hundred times.
int __wrap_fsync(int fd) { return refuse_fd("fsync", fd) ? -1 : 0; }
// std::filesystem::remove_all removes each entry with unlinkat from inside
// the shared C++ library, where the wrapping above does not reach: the
// program's own definition takes those calls instead.
int unlinkat(int dirfd, const char* path, int flags) {
    // Library removals reach the hook only while library_calls is on, and then under the name
    // unlinkat with the full path. This keeps them from shifting the call counts that the sweeps
    // take with it off.
    if (library_calls && fault) {
        std::string full = path[0] == '/' ? path : fd_path(dirfd) + "/" + path;
        if (refuse("unlinkat", full.c_str())) return -1;
    }
    return real_unlinkat(dirfd, path, flags);
}
}

namespace {

// The note uninstall prints when it could not undo every record, so it keeps the manifest and
// backups.
const std::string kept_note =
    "not every step was done: ~/Library/Application Support/quiltmark/install-manifest.json and "
    "~/Library/Application Support/quiltmark/install-backups/ stay, so the uninstall can be run again";

using test::diff;
using test::snapshot;
using test::Snapshot;

// The tree with the home path in file bytes (the manifest names it) as "~",
// so two temp homes compare.
Snapshot homeless(Snapshot s, const std::string& home) {
    // Every occurrence in each file's bytes is replaced, not just the first, because a manifest
    // names the home many times.
    for (auto& [p, n] : s)
        for (size_t at; (at = n.data.find(home)) != std::string::npos;) n.data.replace(at, home.size(), "~");
    return s;
}

// The fake launchd and build services append their calls here, in call order.
struct Calls {
    std::vector<std::string> log;
};

// A temp home with a login rc of its own, a user file in ~/.local/bin and a foreign tmux link. The
// fake services work as follows: bootout and bootstrap only log, and build writes a minimal app
// bundle. fail_bootstrap and fail_build make the matching service fail.
struct Home {
    test::TempDir dir{"qmapply"};
    std::string home = dir.path();
    Calls calls;
    Services services;
    bool fail_bootstrap = false;
    bool fail_build = false;

    Home() {
        test::write_file(home + "/.zprofile", "export EDITOR=vi\nalias ll='ls -l'\n", 0640);
        test::write_file(home + "/.local/bin/keep", "mine\n", 0755);
        EXPECT_EQ(::symlink("/usr/bin/old-tmux", (home + "/.local/bin/tmux").c_str()), 0);
        // A launchd form with a domain and skip off, so the agent steps run instead of being
        // reported as skipped.
        services.skip = false;
        services.form = launchd::Form::Launchd;
        services.domain = "gui/501";
        services.bootout = [this](const std::string& label, const std::string&) -> Status {
            calls.log.push_back("bootout " + label);
            return {};
        };
        services.bootstrap = [this](const std::string& label, const std::string& plist) -> Status {
            // The plist is logged with the home prefix cut off, so logs compare across temp homes.
            calls.log.push_back("bootstrap " + label + " " + plist.substr(home.size()));
            if (fail_bootstrap) return fail("Bootstrap failed: 5: Input/output error");
            return {};
        };
        services.build = [this](const std::string& helper, const std::string&,
                                const std::string& apps) -> Result<std::string> {
            calls.log.push_back("build " + helper);
            if (fail_build) return fail("c++ failed: no compiler");
            // The bundle holds a plist, an icon and an executable script; the install records the
            // bundle by that executable's bytes.
            std::string app = apps + "/" + helper + ".app";
            test::write_file(app + "/Contents/Info.plist", "<plist/>\n");
            test::write_file(app + "/Contents/Resources/icon.icns", "icns");
            test::write_file(app + "/Contents/MacOS/" + helper, "#!/bin/sh\n", 0755);
            return app;
        };
    }

    // One plan touching every kind of change: folders, a new owned file, the
    // user's login rc, a new link and one replacing a foreign link, a launch
    // agent with its plist, and a helper app.
    Plan plan() const {
        // The planner reads each path's current entry to record what the change replaces. The rc
        // write is planned only when login_rc_apply returns new text.
        Planner p(install::io::read_entry, {Component::Notify, Component::Tick});
        p.write(home + "/.local/share/qm/hooks/on-stop.sh", "#!/bin/sh\nexit 0\n", 0755, Undo::Owned, "hook");
        if (auto rc = login_rc_apply(test::read_file(home + "/.zprofile")))
            p.write(home + "/.zprofile", *rc, std::nullopt, Undo::LoginRc, "PATH for agent panes");
        p.symlink(home + "/.local/bin/qm", "/opt/qm/bin/qm", "the qm tool");
        p.symlink(home + "/.local/bin/tmux", "/opt/qm/bin/qm-tmux", "the tmux shim");
        std::string plist = home + "/Library/LaunchAgents/com.quiltmark.attention-tick.plist";
        p.write(plist, "<plist/>\n", 0644, Undo::Owned, "tick agent");
        // Loading the agent is a separate change on the same plist path, placed after its write,
        // with a missing entry as its before.
        p.plan.changes.push_back(
            Change{plist, op::Launchd{"com.quiltmark.attention-tick"}, Entry::missing(), "load", Undo::Owned});
        std::string app = home + "/Library/Application Support/quiltmark/QuiltmarkPill.app";
        p.mkdirs(home + "/Library/Application Support/quiltmark");
        // read_entry takes the app path's entry as it is when the plan is made.
        p.plan.changes.push_back(Change{app, op::Build{"QuiltmarkPill", "/src"}, install::io::read_entry(app),
                                        "pill", Undo::Owned});
        return p.plan;
    }

    // The user's Claude settings in their own layout, an empty codex folder,
    // and the application data folder the app made at its first start.
    void with_shared_files() {
        fs::create_directories(install::io::app_data_dir(home));
        fs::create_directories(home + "/.codex");
        test::write_file(home + "/.claude/settings.json", "{\"theme\":\"dark\"}", 0600);
    }
    // The plan above plus the two shared JSON files: one the user has, one new.
    Plan shared_plan() const {
        Plan plan = this->plan();
        // A second planner with no components only gathers the two JSON writes, which are then
        // appended after the base plan's changes.
        Planner p(install::io::read_entry);
        p.write(home + "/.claude/settings.json", "{\n  \"theme\": \"dark\",\n  \"hooks\": {}\n}\n", std::nullopt,
                Undo::ClaudeSettings, "hooks");
        p.write(home + "/.codex/hooks.json", "{\n  \"hooks\": {}\n}\n", 0644, Undo::CodexHooks, "hooks");
        plan.changes.insert(plan.changes.end(), p.plan.changes.begin(), p.plan.changes.end());
        return plan;
    }

    // commit applies the changes against the manifest and saves it. The overload without a
    // manifest loads the home's own, and that load must succeed even before any install.
    Applied run(const Plan& plan, Manifest& m) { return commit(home, m, false, plan.components, services, plan.changes); }
    Applied run(const Plan& plan) {
        auto m = install::io::load_manifest(home);
        EXPECT_TRUE(m.has_value());
        return run(plan, *m);
    }
};

// Installs a hook for one scope and clears it on exit, including when an ASSERT returns early from
// the scope.
struct FaultGuard {
    explicit FaultGuard(std::function<bool(const char*, const char*)> f) { fault = std::move(f); }
    ~FaultGuard() { fault = nullptr; }
};

// A full install returns no messages, unloads the agent before loading it, and builds the app.
// Uninstall then gives back the original snapshot, except for a line the user added in between,
// which stays.
TEST(Apply, InstallThenUninstallGivesBackTheHomeKeepingTheUsersLines) {
    Home h;
    Snapshot original = snapshot(h.home);
    Plan plan = h.plan();
    auto done = h.run(plan);
    ASSERT_TRUE(done.has_value()) << done.error().error;
    EXPECT_TRUE(done->empty());
    EXPECT_EQ(h.calls.log, (std::vector<std::string>{
                               "bootout com.quiltmark.attention-tick",
                               "bootstrap com.quiltmark.attention-tick "
                               "/Library/LaunchAgents/com.quiltmark.attention-tick.plist",
                               "build QuiltmarkPill"}));

    // The login rc's old bytes are kept once, 0600, named after the record count.
    auto m = install::io::load_manifest(h.home);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->components, (std::vector<std::string>{"notify", "tick"}));
    EXPECT_EQ(m->qm_version, "0.1.0");
    const Record* rc = nullptr;
    for (auto& r : m->records)
        if (r.path == h.home + "/.zprofile") rc = &r;
    ASSERT_NE(rc, nullptr);
    ASSERT_EQ(rc->before.tag, Before::Tag::File);
    EXPECT_EQ(rc->before.mode, 0640u);
    std::string backup = install::io::backups_dir(h.home) + "/" + rc->before.backup;
    // The backup name is the record count, then "-" and the file name; substr(3) skips the
    // three-character count and checks the rest.
    EXPECT_EQ(rc->before.backup.substr(3), "-.zprofile");
    EXPECT_EQ(test::read_file(backup), "export EDITOR=vi\nalias ll='ls -l'\n");
    struct stat st{};
    ASSERT_EQ(::stat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // after_sha256 is the hash of the bytes the install wrote; later uninstall tests choose
    // between restoring the backup and stripping the edit by comparing against it.
    EXPECT_EQ(rc->after_sha256, sha256_hex(test::read_file(h.home + "/.zprofile")));
    EXPECT_EQ(fs::read_symlink(h.home + "/.local/bin/tmux"), "/opt/qm/bin/qm-tmux");
    // The app is recorded by its executable's bytes.
    std::string app = install::io::app_data_dir(h.home) + "/QuiltmarkPill.app";
    auto bundle = std::find_if(m->records.begin(), m->records.end(), [&](auto& r) { return r.path == app; });
    ASSERT_NE(bundle, m->records.end());
    EXPECT_EQ(bundle->kind, Kind::Bundle);
    EXPECT_EQ(bundle->after_sha256, sha256_hex("#!/bin/sh\n"));
    // No temporary file stays behind a write.
    for (auto& [p, n] : snapshot(h.home)) EXPECT_EQ(p.find(".qm-install.tmp"), std::string::npos) << p;

    // A second plan from the disk as it is now plans nothing further to write.
    Plan again = h.plan();
    size_t writes = 0;
    // Only writes and links are counted; launchd and build changes may still appear in a second
    // plan.
    for (auto& c : again.changes) writes += std::holds_alternative<op::Write>(c.op) || std::holds_alternative<op::Symlink>(c.op);
    EXPECT_EQ(writes, 0u);

    // The user adds a line of their own after the install.
    std::string now = test::read_file(h.home + "/.zprofile");
    test::write_file(h.home + "/.zprofile", now + "export LANG=C\n", 0640);
    auto out = uninstall_apply(h.home, h.services);
    EXPECT_TRUE(out.ok) << (out.errors.empty() ? "" : out.errors[0]);
    EXPECT_EQ(printed(out.messages), (std::vector<std::string>{"uninstalled."}));
    Snapshot after = snapshot(h.home);
    Snapshot expect = original;
    expect["/.zprofile"].data += "export LANG=C\n";
    EXPECT_EQ(diff(expect, after), "");
}

TEST(Apply, AFailureAtEveryStepLeavesTheHomeAsItWas) {
    // Count the calls a clean run makes, then fail each one in turn. A run
    // either fails and leaves the home as it was, or gets past the failure
    // (a read it can do without) and leaves the home as a clean run does.
    size_t total = 0;
    Snapshot installed;
    {
        Home h;
        Plan plan = h.plan();
        std::set<std::string> synced;
        {
            FaultGuard g([&](const char* call, const char* path) {
                // The first pass counts every wrapped call of a clean run and notes each path that
                // was fsynced.
                ++total;
                if (std::string(call) == "fsync") synced.insert(path);
                return false;
            });
            ASSERT_TRUE(h.run(plan).has_value());
        }
        installed = homeless(snapshot(h.home), h.home);
        // Renames and links last only once their folder is synced.
        for (const std::string& folder : {h.home, h.home + "/.local/bin", install::io::app_data_dir(h.home),
                                          install::io::backups_dir(h.home)})
            EXPECT_TRUE(synced.contains(folder)) << folder;
    }
    ASSERT_GT(total, 10u);
    std::set<std::string> calls;
    // Run k fails only the k-th call, so over 1..total every call of a clean run is failed once. A
    // failing run may make fewer calls than a clean one.
    for (size_t k = 1; k <= total; ++k) {
        Home h;
        Snapshot original = snapshot(h.home);
        Plan plan = h.plan();
        size_t n = 0;
        Applied got;
        {
            FaultGuard g([&](const char* call, const char*) {
                if (++n != k) return false;
                calls.insert(call);
                return true;
            });
            got = h.run(plan);
        }
        // A run that succeeds despite the failure must have got past a read it could do without,
        // and must match the clean result once the home path is masked.
        if (got.has_value()) {
            EXPECT_EQ(diff(installed, homeless(snapshot(h.home), h.home)), "") << "call " << k;
            continue;
        }
        EXPECT_TRUE(got.error().rolled_back) << "call " << k << ": " << got.error().rollback_errors[0];
        // describe() must add the rolled-back sentence right after the error text, so the sentence
        // starts at an index equal to the error's length.
        EXPECT_EQ(got.error().describe().find(". Every change this run made was undone; nothing was changed."),
                  got.error().error.size());
        EXPECT_EQ(diff(original, snapshot(h.home)), "") << "call " << k << " (" << got.error().error << ")";
        // An agent loaded before the failure is unloaded again.
        bool loaded = std::find(h.calls.log.begin(), h.calls.log.end(),
                                "bootstrap com.quiltmark.attention-tick "
                                "/Library/LaunchAgents/com.quiltmark.attention-tick.plist") != h.calls.log.end();
        // If bootstrap was logged before the failure, the last service call must be the bootout
        // that undoes it.
        if (loaded) {
            EXPECT_EQ(h.calls.log.back().substr(0, 7), "bootout") << k;
        }
    }
    // The names of the calls that were failed must be exactly these six, so every kind of changing
    // call was exercised.
    EXPECT_EQ(calls, (std::set<std::string>{"fsync", "mkdir", "open", "rename", "symlink", "write"}));
}

TEST(Apply, AFailedRollbackStepKeepsItsBackupAndRecord) {
    Home h;
    Snapshot original = snapshot(h.home);
    Plan plan = h.plan();
    bool failing = false;
    Applied got;
    {
        // The plist write fails; putting the login rc back fails too.
        FaultGuard g([&](const char* call, const char* path) {
            // failing latches on at the plist's rename. From then on only renames onto the plist
            // or the rc fail, which hits the rc's restore during rollback; the rc's own install
            // rename came earlier and passed.
            std::string p = path;
            if (std::string(call) != "rename") return false;
            if (p.ends_with("attention-tick.plist")) failing = true;
            return failing && (p.ends_with("attention-tick.plist") || p.ends_with("/.zprofile"));
        });
        got = h.run(plan);
    }
    ASSERT_FALSE(got.has_value());
    const ApplyFailure& f = got.error();
    // One rollback step failed, so the run is not marked rolled back, and that step's record and
    // backup stay for uninstall.
    EXPECT_FALSE(f.rolled_back);
    ASSERT_EQ(f.rollback_errors.size(), 1u);
    EXPECT_NE(f.rollback_errors[0].find(".zprofile"), std::string::npos);
    EXPECT_NE(f.describe().find(". Undoing this run failed for: "), std::string::npos);

    auto m = install::io::load_manifest(h.home);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->records.size(), 1u);
    EXPECT_EQ(m->records[0].path, h.home + "/.zprofile");
    std::string backup = install::io::backups_dir(h.home) + "/" + m->records[0].before.backup;
    EXPECT_EQ(test::read_file(backup), "export EDITOR=vi\nalias ll='ls -l'\n");

    // Everything else went back; uninstall then restores the login rc too.
    // Only the application data folder that held the kept record stays.
    auto out = uninstall_apply(h.home, h.services);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(diff(original, snapshot(h.home)),
              "new: /Library\nnew: /Library/Application Support\nnew: /Library/Application Support/quiltmark\n");
}

// A failed bootstrap and a failed build each become a warning naming the command or tools needed,
// and the run still succeeds. The app that failed to build is not recorded.
TEST(Apply, WarningsLeaveTheRunGoing) {
    Home h;
    h.fail_bootstrap = true;
    h.fail_build = true;
    Plan plan = h.plan();
    auto done = h.run(plan);
    ASSERT_TRUE(done.has_value());
    std::string plist = h.home + "/Library/LaunchAgents/com.quiltmark.attention-tick.plist";
    EXPECT_EQ(printed(*done), (std::vector<std::string>{
                         "warning  could not bootstrap com.quiltmark.attention-tick (Bootstrap failed: 5: "
                         "Input/output error); run: launchctl bootstrap gui/501 " + plist,
                         "warning  " + h.home + "/Library/Application Support/quiltmark/QuiltmarkPill.app build "
                         "failed (c++ failed: no compiler). Needs: " + host::words.build_tools}));
    auto m = install::io::load_manifest(h.home);
    for (auto& r : m->records) EXPECT_NE(r.kind, Kind::Bundle);

    // With agents skipped no launchctl runs at all.
    Home s;
    // With skip set, bootstrap is reported as skipped and only the build reaches the log;
    // uninstall reports its bootout as skipped as well.
    s.services.skip = true;
    auto skipped = s.run(s.plan());
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(printed(*skipped), (std::vector<std::string>{
                            "skipped  launchctl bootstrap com.quiltmark.attention-tick (HOME is not your login home)"}));
    EXPECT_EQ(s.calls.log, (std::vector<std::string>{"build QuiltmarkPill"}));
    auto out = uninstall_apply(s.home, s.services);
    EXPECT_EQ(printed(out.messages), (std::vector<std::string>{
                                "skipped  launchctl bootout com.quiltmark.attention-tick (HOME is not your login home)",
                                "uninstalled."}));
}

// Each case alters the plan or the home after planning. The run must refuse with the given text
// after the home path and with the given kind, then roll back to the snapshot taken after setup.
TEST(Apply, RefusesWhatItCannotBackUpOrWhatMovedSincePreview) {
    struct Case {
        const char* name;
        std::function<void(Home&, Plan&)> setup;
        std::string error;  // after the home path
        Errc kind = Errc::other;
    };
    std::vector<Case> cases = {
        {"link over a folder",
         [](Home& h, Plan& p) {
             p = Plan{};
             fs::create_directories(h.home + "/dir");
             p.changes.push_back(Change{h.home + "/dir", op::Symlink{"/x"}, Entry::dir(), "l", Undo::Owned});
         },
         "/dir is a directory; not replacing it with a link"},
        {"unreadable entry",
         [](Home& h, Plan& p) {
             p = Plan{};
             ASSERT_EQ(::mkfifo((h.home + "/fifo").c_str(), 0600), 0);
             // A FIFO cannot be read into a backup, so replacing it is refused.
             p.changes.push_back(Change{h.home + "/fifo", op::Write{"x", 0644}, Entry::other(), "w", Undo::Owned});
         },
         "/fifo: cannot read it to back it up; not replacing it"},
        {"changed since preview",
         [](Home& h, Plan&) { test::write_file(h.home + "/.zprofile", "someone else\n"); },
         "/.zprofile: changed since preview", Errc::stale},
    };
    for (auto& c : cases) {
        Home h;
        Plan plan = h.plan();
        c.setup(h, plan);
        Snapshot original = snapshot(h.home);
        auto got = h.run(plan);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().error, h.home + c.error) << c.name;
        EXPECT_EQ(got.error().error.kind, c.kind) << c.name;
        EXPECT_TRUE(got.error().rolled_back) << c.name;
        EXPECT_EQ(diff(original, snapshot(h.home)), "") << c.name;
    }

    // A planned write over a folder is left alone with a note.
    Home h;
    // Through apply directly, a write planned over a folder is not an error: it yields a note and
    // the folder stays.
    fs::create_directories(h.home + "/folder");
    std::vector<Change> changes = {Change{h.home + "/folder", op::Write{"x", 0644}, Entry::dir(), "w", Undo::Owned}};
    Manifest m;
    auto got = apply(changes, h.home, m, h.services);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(printed(*got), (std::vector<std::string>{"note     " + h.home + "/folder is not a file; left alone"}));
}

// A second apply on the same manifest keeps each record's before and adds no backup, because the
// rc's original bytes were already saved. Only the rc's after hash changes.
TEST(Apply, ASecondInstallKeepsTheFirstBackupAndBefore) {
    Home h;
    ASSERT_TRUE(h.run(h.plan()).has_value());
    auto first = install::io::load_manifest(h.home);
    // Backup file names, sorted, so two listings compare as sets.
    auto backups = [&] {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(install::io::backups_dir(h.home))) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    auto before = backups();
    Planner p(install::io::read_entry, {Component::Tick});
    p.write(h.home + "/.zprofile", test::read_file(h.home + "/.zprofile") + "# more\n", std::nullopt, Undo::LoginRc,
            "again");
    auto m = *first;
    ASSERT_TRUE(apply(p.plan.changes, h.home, m, h.services).has_value());
    EXPECT_EQ(backups(), before);
    auto second = install::io::load_manifest(h.home);
    ASSERT_EQ(second->records.size(), first->records.size());
    for (size_t i = 0; i < first->records.size(); ++i) {
        EXPECT_EQ(second->records[i].before, first->records[i].before);
        if (first->records[i].path == h.home + "/.zprofile") {
            EXPECT_NE(second->records[i].after_sha256, first->records[i].after_sha256);
        }
    }
}

// For the notify helper, a failed build warns that banners fall back to the host's icon, and
// nothing is recorded.
TEST(Apply, AFailedNotifyBuildIsAWarningNamingTheApp) {
    Home h;
    h.fail_build = true;
    std::string app = h.home + "/Library/Application Support/quiltmark/QuiltmarkNotify.app";
    std::vector<Change> changes = {Change{app, op::Build{"QuiltmarkNotify", "/src"}, Entry::missing(), "n", Undo::Owned}};
    Manifest m;
    auto got = apply(changes, h.home, m, h.services);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(printed(*got), (std::vector<std::string>{
                        "warning  QuiltmarkNotify.app build failed (c++ failed: no compiler); banners fall back to " +
                        std::string(host::words.banner_icon) + ". Needs: " + host::words.build_tools}));
    EXPECT_TRUE(m.records.empty());
}

// When the codex check rejects the edited config, the old bytes are written back, and the record's
// after hash becomes that of the restored file.
TEST(Apply, CodexRejectingTheConfigKeepsTheOldOne) {
    Home h;
    h.services.check_codex = [] { return Codex::Rejects; };
    std::string toml = h.home + "/.codex/config.toml";
    test::write_file(toml, "model = \"x\"\n", 0600);
    Planner p(install::io::read_entry);
    p.write(toml, "model = \"x\"\nnotify = [\"qm\"]\n", std::nullopt, Undo::CodexToml, "notify");
    Manifest m;
    auto got = apply(p.plan.changes, h.home, m, h.services);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(printed(*got), (std::vector<std::string>{"note     codex rejected the edited config; restored " + toml}));
    EXPECT_EQ(test::read_file(toml), "model = \"x\"\n");
    EXPECT_EQ(m.records.back().after_sha256, sha256_hex("model = \"x\"\n"));
}

// With no changes and nothing installed, commit writes no manifest. With a manifest on disk and
// the third argument true, the same empty commit rewrites it with this selection and version.
TEST(Apply, CommitWithoutChanges) {
    Home h;
    Manifest m;
    // Nothing existed and nothing changes: nothing is written.
    ASSERT_TRUE(commit(h.home, m, false, {Component::Mcp}, h.services, {}).has_value());
    EXPECT_FALSE(fs::exists(install::io::manifest_path(h.home)));
    // A manifest with another selection is stamped with this one.
    ASSERT_TRUE(install::io::save_manifest(h.home, Manifest{}).has_value());
    ASSERT_TRUE(commit(h.home, m, true, {Component::Mcp}, h.services, {}).has_value());
    auto back = install::io::load_manifest(h.home);
    EXPECT_EQ(back->components, (std::vector<std::string>{"mcp"}));
    EXPECT_EQ(back->qm_version, "0.1.0");
}

TEST(Uninstall, PreviewAndAFailedStepKeepTheRecord) {
    Home h;
    // Without a manifest, preview shows nothing installed and uninstall reports there is nothing
    // to undo.
    auto none = uninstall_preview(h.home);
    EXPECT_FALSE(none.installed);
    EXPECT_TRUE(none.steps.empty());
    auto nothing = uninstall_apply(h.home, h.services);
    EXPECT_TRUE(nothing.ok);
    EXPECT_EQ(printed(nothing.messages), (std::vector<std::string>{"nothing to undo"}));

    ASSERT_TRUE(h.run(h.plan()).has_value());
    auto p = uninstall_preview(h.home);
    ASSERT_TRUE(p.installed);
    ASSERT_FALSE(p.steps.empty());
    // Steps begin with unloading the agent and end with removing the manifest and backups; each
    // step serializes to a JSON object that begins with its action.
    EXPECT_EQ(p.steps.front(),
              (UndoView{"bootout", "~/Library/LaunchAgents/com.quiltmark.attention-tick.plist",
                        "com.quiltmark.attention-tick"}));
    EXPECT_EQ(p.steps.back(), (UndoView{"remove", "~/Library/Application Support/quiltmark/install-manifest.json",
                                        "and ~/Library/Application Support/quiltmark/install-backups/"}));
    EXPECT_EQ(json::dump(to_json(p.steps[1])).substr(0, 10), "{\"action\":");

    // Removing the hook file fails: the rest still run, and the manifest
    // (holding only what is left) and the backups stay for another go.
    std::string hook = h.home + "/.local/share/qm/hooks/on-stop.sh";
    UninstallOutcome out;
    {
        // Only the unlink of the hook file fails, so every other step runs and only that record is
        // left in the manifest.
        FaultGuard g([&](const char* call, const char* path) { return std::string(call) == "unlink" && path == hook; });
        out = uninstall_apply(h.home, h.services);
    }
    EXPECT_FALSE(out.ok);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0], hook + ": Input/output error (os error 5)");
    EXPECT_TRUE(fs::exists(install::io::backups_dir(h.home)));
    EXPECT_EQ(test::read_file(h.home + "/.zprofile"), "export EDITOR=vi\nalias ll='ls -l'\n");
    auto left = install::io::load_manifest(h.home);
    ASSERT_TRUE(left.has_value());
    std::vector<std::string> kinds;
    for (const Record& r : left->records)
        if (r.kind != Kind::Dir) kinds.push_back(std::string(name(r.kind)) + " " + r.path.substr(h.home.size()));
    EXPECT_EQ(kinds, (std::vector<std::string>{"file /.local/share/qm/hooks/on-stop.sh"}));
    // Run again: only that is left to do.
    auto again = uninstall_apply(h.home, h.services);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(printed(again.messages), (std::vector<std::string>{"uninstalled."}));
    // The second run finishes and removes the application data folder, while ~/.local/bin stays
    // because the user's file is in it.
    EXPECT_FALSE(fs::exists(install::io::app_data_dir(h.home)));
    // Folders the user keeps files in stay.
    EXPECT_TRUE(fs::exists(h.home + "/.local/bin/keep"));

    // An unreadable manifest: shown, and nothing is touched.
    test::write_file(install::io::manifest_path(h.home), "{");
    // A manifest that does not parse counts as installed, with an error. Uninstall returns that
    // same error alone and touches nothing.
    auto bad = uninstall_preview(h.home);
    EXPECT_TRUE(bad.installed);
    ASSERT_TRUE(bad.error.has_value());
    auto refused = uninstall_apply(h.home, h.services);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.errors, (std::vector<std::string>{*bad.error}));
}

}  // namespace

namespace {

// How many wrapped calls `run` makes when none fails.
size_t calls_of(const std::function<void()>& run) {
    size_t total = 0;
    // The hook never fails a call, so run behaves as usual while each wrapped call adds one to the
    // count.
    FaultGuard g([&](const char*, const char*) {
        ++total;
        return false;
    });
    run();
    return total;
}

// A forked child runs the install and exits just before its k-th wrapped call, leaving the disk as
// a crash at that point would. Uninstall in the parent must then bring back the original home.
TEST(Apply, ACrashAtAnyCallIsTakenOutByTheNextUninstall) {
    size_t total = calls_of([] {
        Home h;
        h.with_shared_files();
        ASSERT_TRUE(h.run(h.shared_plan()).has_value());
    });
    ASSERT_GT(total, 20u);
    for (size_t k = 1; k <= total; ++k) {
        Home h;
        h.with_shared_files();
        Snapshot original = snapshot(h.home);
        Plan plan = h.shared_plan();
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            size_t n = 0;
            fault = [&](const char*, const char*) {
                // _exit skips the child's destructors, so the child's copy of Home does not delete
                // the temp folder the parent still checks.
                if (++n == k) ::_exit(0);
                return false;
            };
            (void)h.run(plan);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        auto out = uninstall_apply(h.home, h.services);
        EXPECT_TRUE(out.ok) << "crash at call " << k << ": " << (out.errors.empty() ? "" : out.errors[0]);
        EXPECT_EQ(diff(original, snapshot(h.home)), "") << "crash at call " << k;
    }
}

// The user's append between the sync of the new bytes and their rename makes the rc differ from
// what was previewed. The run refuses and rolls back, and the user's version stays.
TEST(Apply, ALineAddedWhileTheFileIsWrittenIsKept) {
    Home h;
    Snapshot original = snapshot(h.home);
    Plan plan = h.plan();
    std::string rc = h.home + "/.zprofile";
    const std::string mine = "export EDITOR=vi\nalias ll='ls -l'\nexport LANG=C\n";
    Applied got;
    {
        // Once the new bytes are synced, just before they replace the file,
        // the user appends a line.
        FaultGuard g([&](const char* call, const char* path) {
            if (std::string(call) == "fsync" && std::string(path) == install::io::install_tmp(rc)) {
                // Clearing the hook first keeps the test's own write to the rc from re-entering
                // it.
                fault = nullptr;
                test::write_file(rc, mine, 0640);
            }
            return false;
        });
        got = h.run(plan);
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().error, rc + ": changed since preview");
    EXPECT_EQ(got.error().error.kind, Errc::stale);
    EXPECT_TRUE(got.error().rolled_back);
    original["/.zprofile"].data = mine;
    EXPECT_EQ(diff(original, snapshot(h.home)), "");
}

// Counts an uninstall's calls once, then fails each call in turn. A second uninstall must finish
// and leave the home as before the install, plus the user's line.
TEST(Uninstall, AFailureAtAnyCallThenARunAgainGivesBackTheHome) {
    const std::string line = "export LANG=C\n";
    auto installed = [&](Home& h) {
        h.with_shared_files();
        ASSERT_TRUE(h.run(h.shared_plan()).has_value());
        std::string rc = h.home + "/.zprofile";
        test::write_file(rc, test::read_file(rc) + line, 0640);
    };
    size_t total = 0;
    {
        Home h;
        installed(h);
        total = calls_of([&] { EXPECT_TRUE(uninstall_apply(h.home, h.services).ok); });
    }
    ASSERT_GT(total, 10u);
    for (size_t k = 1; k <= total; ++k) {
        Home h;
        h.with_shared_files();
        // The expected end state is the home before the install, with the line the user adds
        // afterwards.
        Snapshot expect = snapshot(h.home);
        expect["/.zprofile"].data += line;
        installed(h);
        UninstallOutcome first;
        {
            size_t n = 0;
            FaultGuard g([&](const char*, const char*) { return ++n == k; });
            first = uninstall_apply(h.home, h.services);
        }
        // A link being put back is never lost on the way.
        struct stat st{};
        EXPECT_EQ(::lstat((h.home + "/.local/bin/tmux").c_str(), &st), 0) << "call " << k;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "call " << k;
        auto again = uninstall_apply(h.home, h.services);
        EXPECT_TRUE(again.ok) << "call " << k << ": " << (again.errors.empty() ? "" : again.errors[0]);
        EXPECT_EQ(diff(expect, snapshot(h.home)), "")
            << "call " << k << " (" << (first.errors.empty() ? "no error" : first.errors[0]) << ")";
    }
}

// Runs `run` in a child process that stops dead just before its k-th
// wrapped call, as a crash or a power cut would stop it.
void crash_at(size_t k, const std::function<void()>& run) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        size_t n = 0;
        fault = [&](const char*, const char*) {
            if (++n == k) ::_exit(0);
            return false;
        };
        run();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

// After a crash at any call, the second run must report only a plain finish, with no notes about
// what the first run left behind.
TEST(Uninstall, ACrashAtAnyCallThenARunAgainGivesBackTheHome) {
    auto installed = [](Home& h) {
        h.with_shared_files();
        ASSERT_TRUE(h.run(h.shared_plan()).has_value());
    };
    size_t total = 0;
    {
        Home h;
        installed(h);
        total = calls_of([&] { EXPECT_TRUE(uninstall_apply(h.home, h.services).ok); });
    }
    ASSERT_GT(total, 10u);
    for (size_t k = 1; k <= total; ++k) {
        Home h;
        h.with_shared_files();
        Snapshot original = snapshot(h.home);
        installed(h);
        crash_at(k, [&] { (void)uninstall_apply(h.home, h.services); });
        auto again = uninstall_apply(h.home, h.services);
        EXPECT_TRUE(again.ok) << "crash at call " << k << ": " << (again.errors.empty() ? "" : again.errors[0]);
        EXPECT_EQ(printed(again.messages), (std::vector<std::string>{"uninstalled."})) << "crash at call " << k;
        EXPECT_EQ(diff(original, snapshot(h.home)), "") << "crash at call " << k;
    }
}

TEST(Uninstall, ALineAddedWhileAFileIsPutBackIsKept) {
    // The login rc goes back by a strip when the user edited it since the
    // install, else from its backup; either way a line added while the new
    // bytes are written stops that step, and a second run keeps the line.
    for (bool edited : {true, false}) {
        Home h;
        Snapshot original = snapshot(h.home);
        ASSERT_TRUE(h.run(h.plan()).has_value());
        std::string rc = h.home + "/.zprofile";
        // mine is empty in the unedited case, so the rc still matches what the install wrote and
        // is put back from its backup.
        const std::string mine = edited ? "export LANG=C\n" : "", late = "alias gs='git status'\n";
        test::write_file(rc, test::read_file(rc) + mine, 0640);
        UninstallOutcome out;
        {
            bool held = false;
            FaultGuard g([&](const char* call, const char* path) {
                // The open of the temporary sibling marks the moment the new bytes start to be
                // written; held makes the late append happen only once.
                if (!held && std::string(call) == "open" && path == install::io::install_tmp(rc)) {
                    held = true;
                    test::write_file(rc, test::read_file(rc) + late, 0640);
                }
                return false;
            });
            out = uninstall_apply(h.home, h.services);
        }
        EXPECT_FALSE(out.ok) << edited;
        EXPECT_EQ(out.errors, (std::vector<std::string>{rc + ": changed since preview"})) << edited;
        EXPECT_TRUE(fs::exists(install::io::manifest_path(h.home))) << edited;
        auto again = uninstall_apply(h.home, h.services);
        EXPECT_TRUE(again.ok) << edited << ": " << (again.errors.empty() ? "" : again.errors[0]);
        // The final rc is the original plus both the user's edit and the late line.
        original["/.zprofile"].data += mine + late;
        EXPECT_EQ(diff(original, snapshot(h.home)), "") << edited;
    }
}

// A link target holding a byte that is not valid UTF-8 must go into the manifest and come back
// unchanged.
TEST(Uninstall, PutsBackALinkWhoseTargetIsNotUtf8) {
    Home h;
    std::string tmux = h.home + "/.local/bin/tmux";
    ASSERT_EQ(::unlink(tmux.c_str()), 0);
    ASSERT_EQ(::symlink("/opt/t\xffmux", tmux.c_str()), 0);
    Snapshot original = snapshot(h.home);
    ASSERT_TRUE(h.run(h.plan()).has_value());
    auto out = uninstall_apply(h.home, h.services);
    EXPECT_TRUE(out.ok) << (out.errors.empty() ? "" : out.errors[0]);
    EXPECT_EQ(diff(original, snapshot(h.home)), "");
}

TEST(Uninstall, AFolderSwappedForALinkDuringAStepLeavesWhatIsOutsideAlone) {
    // Just as a step makes its first change, a folder above its path is
    // moved aside and a link to a folder outside the home, holding the same
    // names, takes its place: the step still acts on the folder it checked.
    struct Case {
        const char* what;
        const char* call;  // the step's first call that changes the disk
        bool on_tmp;       // made on the path's temporary sibling
        std::string rel;   // the step's path, home-relative
        std::string folder;
    } cases[] = {
        {"remove", "unlink", false, ".claude/skills/quiltmark/SKILL.md", ".claude/skills"},
        {"restore", "open", true, ".claude/settings.json", ".claude"},
        {"relink", "symlink", true, ".local/bin/tmux", ".local/bin"},
        {"remove a folder", "rename", true, "Library/Application Support/quiltmark/QuiltmarkPill.app",
         "Library/Application Support/quiltmark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Home h;
        h.with_shared_files();
        Planner p(install::io::read_entry);
        p.write(h.home + "/.claude/skills/quiltmark/SKILL.md", "ours\n", 0644, Undo::Owned, "skill");
        p.write(h.home + "/.claude/settings.json", "{\n  \"theme\": \"dark\",\n  \"hooks\": {}\n}\n", std::nullopt,
                Undo::ClaudeSettings, "hooks");
        p.symlink(h.home + "/.local/bin/tmux", "/opt/qm/bin/qm-tmux", "the tmux shim");
        std::string app = install::io::app_data_dir(h.home) + "/QuiltmarkPill.app";
        p.plan.changes.push_back(
            Change{app, op::Build{"QuiltmarkPill", "/src"}, install::io::read_entry(app), "pill", Undo::Owned});
        ASSERT_TRUE(h.run(p.plan).has_value());

        test::TempDir outside{"qmout"};
        // below is the step's path under the swapped folder, so the outside folder holds a file at
        // the same relative place.
        const std::string below = c.rel.substr(c.folder.size() + 1);
        // For the app, the outside copy holds the app's executable at its path inside the bundle.
        if (c.what == std::string("remove a folder"))
            test::write_file(outside / (below + "/Contents/MacOS/QuiltmarkPill"), "theirs\n", 0755);
        else
            test::write_file(outside / below, "theirs\n");
        Snapshot theirs = snapshot(outside.path());
        const std::string path = h.home + "/" + c.rel, folder = h.home + "/" + c.folder;
        // Steps that first act on the path's temporary sibling are watched under that name.
        const std::string hooked = c.on_tmp ? install::io::install_tmp(path) : path;
        bool swapped = false;
        {
            FaultGuard g([&](const char* call, const char* at) {
                if (!swapped && call == std::string(c.call) && at == hooked) {
                    swapped = true;
                    // The swap happens inside the hook, before the real call runs, so that call
                    // meets the link in place of the folder.
                    fs::rename(folder, folder + ".moved");
                    fs::create_directory_symlink(outside.path(), folder);
                }
                return false;
            });
            (void)uninstall_apply(h.home, h.services);
        }
        ASSERT_TRUE(swapped);
        // What was there is there as it was (the manifest the run saves
        // through the moved folder's name is another matter).
        Snapshot now = snapshot(outside.path());
        // Entries the run added outside are dropped; only what was there before is compared.
        std::erase_if(now, [&](const auto& e) { return !theirs.contains(e.first); });
        EXPECT_EQ(diff(theirs, now), "");
    }
}

TEST(Uninstall, TouchesNothingOutsideTheHomeThroughALinkedFolder) {
    // A manifest is only a file: records that lead out of the home folder
    // through a linked folder in it, each with the hash of what is there.
    Home h;
    test::TempDir outside{"qmout"};
    const std::string theirs = "theirs\n", old = "old\n", target = "/opt/elsewhere";
    test::write_file(outside / "victim.txt", theirs);
    test::write_file(outside / "old.txt", old);
    fs::create_directories(outside / "sub");
    ASSERT_EQ(::symlink(target.c_str(), (outside / "link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), (h.home + "/lnk").c_str()), 0);
    // A backup with a record-count name, serving as the before of the old.txt record.
    test::write_file(install::io::backups_dir(h.home) + "/000-old", "backup\n", 0600);
    // Links that stay in the home folder are followed as before.
    test::write_file(h.home + "/real/ours.txt", "ours\n");
    // rel and abs are links that stay inside the home, one relative and one absolute, so their
    // records are undone.
    ASSERT_EQ(::symlink("real", (h.home + "/rel").c_str()), 0);
    ASSERT_EQ(::symlink((h.home + "/real").c_str(), (h.home + "/abs").c_str()), 0);
    test::write_file(h.home + "/real/ours2.txt", "ours\n");

    const std::string lnk = h.home + "/lnk";
    Manifest m;
    // Each record's after hash matches what is on disk, so only the outside check holds these
    // records back.
    m.records = {
        {lnk + "/sub", Kind::Dir, Undo::Owned, Before::missing(), {}, {}},
        {lnk + "/victim.txt", Kind::File, Undo::Owned, Before::missing(), sha256_hex(theirs), {}},
        {lnk + "/old.txt", Kind::File, Undo::Owned, Before::file("000-old", 0644), sha256_hex(old), {}},
        {lnk + "/link", Kind::Symlink, Undo::Owned, Before::link("/etc/passwd"), sha256_hex(target), {}},
        {h.home + "/rel/ours.txt", Kind::File, Undo::Owned, Before::missing(), sha256_hex("ours\n"), {}},
        {h.home + "/abs/ours2.txt", Kind::File, Undo::Owned, Before::missing(), sha256_hex("ours\n"), {}},
    };
    ASSERT_TRUE(install::io::save_manifest(h.home, m).has_value());
    Snapshot untouched = snapshot(outside.path());

    auto note = [](const std::string& path) {
        return UndoView{"note", "", path + " is outside the home folder; left as is"};
    };
    auto p = uninstall_preview(h.home);
    // Steps come in reverse record order. Each record that leads outside becomes a note, and the
    // kept-manifest note comes last.
    EXPECT_EQ(p.steps, (std::vector<UndoView>{
                           {"remove", "~/abs/ours2.txt", ""},
                           {"remove", "~/rel/ours.txt", ""},
                           note(lnk + "/link"),
                           note(lnk + "/old.txt"),
                           note(lnk + "/victim.txt"),
                           note(lnk + "/sub"),
                           {"note", "", kept_note},
                       }));
    // What is inside is undone; what is not stays recorded, with its backup.
    auto out = uninstall_apply(h.home, h.services);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.errors, (std::vector<std::string>{note(lnk + "/link").detail, note(lnk + "/old.txt").detail,
                                                    note(lnk + "/victim.txt").detail, note(lnk + "/sub").detail}));
    EXPECT_EQ(printed(out.messages), (std::vector<std::string>{"note     " + kept_note}));
    EXPECT_EQ(diff(untouched, snapshot(outside.path())), "");
    EXPECT_FALSE(fs::exists(h.home + "/real/ours.txt"));
    EXPECT_FALSE(fs::exists(h.home + "/real/ours2.txt"));
    EXPECT_TRUE(fs::exists(install::io::backups_dir(h.home) + "/000-old"));
    auto left = install::io::load_manifest(h.home);
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->records.size(), 4u);
}

// A home copied to another path: every record names the old one. Nothing
// is done there, so nothing goes: not the manifest, not the backups.
TEST(Uninstall, AHomeCopiedElsewhereKeepsItsManifestAndBackups) {
    Home h;
    ASSERT_TRUE(h.run(h.plan()).has_value());
    test::TempDir other{"qmcopy"};
    // copy_symlinks copies links as links, so the copy's links point where the originals do.
    fs::copy(h.home, other.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    Snapshot copied = snapshot(other.path());
    auto p = uninstall_preview(other.path());
    ASSERT_FALSE(p.steps.empty());
    EXPECT_EQ(p.steps.back(), (UndoView{"note", "", kept_note}));
    auto out = uninstall_apply(other.path(), h.services);
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(out.errors.empty());
    // Every record names the old home, which lies outside this one.
    for (const auto& e : out.errors) EXPECT_TRUE(e.ends_with(" is outside the home folder; left as is")) << e;
    EXPECT_EQ(printed(out.messages), (std::vector<std::string>{"note     " + kept_note}));
    EXPECT_EQ(diff(copied, snapshot(other.path())), "");
    // From its own home the install still comes out whole.
    auto back = uninstall_apply(h.home, h.services);
    EXPECT_TRUE(back.ok) << (back.errors.empty() ? "" : back.errors[0]);
    EXPECT_FALSE(fs::exists(install::io::manifest_path(h.home)));
}

// A dotfile moved into a dotfiles folder and linked back after the install:
// uninstall follows the link as install did, while it stays in the home.
TEST(Uninstall, FollowsALinkedDotfileInsideTheHome) {
    // edited adds a user line after the move; outside moves the rc out of the home.
    struct Case {
        const char* name;
        bool edited, outside;
    } cases[] = {{"unchanged", false, false}, {"edited", true, false}, {"linked out of the home", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        test::TempDir away{"qmdot"};
        const std::string rc = h.home + "/.zprofile", theirs = test::read_file(rc);
        ASSERT_TRUE(h.run(h.plan()).has_value());
        const std::string moved = c.outside ? away.path() + "/zprofile" : h.home + "/dotfiles/zprofile";
        fs::create_directories(fs::path(moved).parent_path());
        fs::rename(rc, moved);
        // Inside the home the link is relative; when the file is moved outside, the link is
        // absolute.
        ASSERT_EQ(::symlink(c.outside ? moved.c_str() : "dotfiles/zprofile", rc.c_str()), 0);
        if (c.edited) test::write_file(moved, test::read_file(moved) + "export LANG=C\n", 0640);
        const std::string installed = test::read_file(moved);

        auto out = uninstall_apply(h.home, h.services);
        EXPECT_TRUE(fs::is_symlink(rc));
        if (c.outside) {
            EXPECT_FALSE(out.ok);
            // When the link leads outside, the rc is not undone and the manifest and backups stay.
            EXPECT_EQ(out.errors, (std::vector<std::string>{rc + " leads outside the home folder; left as is"}));
            EXPECT_EQ(test::read_file(moved), installed);
            EXPECT_TRUE(fs::exists(install::io::manifest_path(h.home)));
            EXPECT_TRUE(fs::exists(install::io::backups_dir(h.home)));
            continue;
        }
        EXPECT_TRUE(out.ok) << (out.errors.empty() ? "" : out.errors[0]);
        EXPECT_EQ(printed(out.messages), (std::vector<std::string>{"uninstalled."}));
        // The original bytes go back into the moved file, the link stays in place, and the file
        // keeps mode 0640.
        EXPECT_EQ(test::read_file(moved), theirs + (c.edited ? "export LANG=C\n" : ""));
        EXPECT_EQ(fs::status(moved).permissions() & fs::perms::all, fs::perms(0640));
    }
}

// A bootout that reports the agent still loaded keeps the plist and its launchd record; with the
// working bootout restored, a second run finishes.
TEST(Uninstall, AnAgentThatStaysLoadedKeepsItsPlistAndRecord) {
    Home h;
    Snapshot original = snapshot(h.home);
    ASSERT_TRUE(h.run(h.plan()).has_value());
    std::string plist = h.home + "/Library/LaunchAgents/com.quiltmark.attention-tick.plist";
    auto bootout = h.services.bootout;
    h.services.bootout = [](const std::string&, const std::string&) -> Status {
        return fail("still loaded after launchctl bootout");
    };
    auto out = uninstall_apply(h.home, h.services);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.errors, (std::vector<std::string>{
                              "could not unload com.quiltmark.attention-tick: still loaded after launchctl bootout"}));
    EXPECT_EQ(printed(out.messages), (std::vector<std::string>{"note     " + plist + " kept: its agent is still loaded"}));
    EXPECT_TRUE(fs::exists(plist));
    auto left = install::io::load_manifest(h.home);
    ASSERT_TRUE(left.has_value());
    size_t agents = 0;
    for (const Record& r : left->records) agents += r.kind == Kind::Launchd;
    EXPECT_EQ(agents, 1u);
    // Once the agent can be unloaded, the uninstall finishes.
    h.services.bootout = bootout;
    auto again = uninstall_apply(h.home, h.services);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(diff(original, snapshot(h.home)), "");
}

}  // namespace

namespace {

std::string pill_app(const Home& h) { return install::io::app_data_dir(h.home) + "/QuiltmarkPill.app"; }

// An extra file in the app makes uninstall leave the whole app in place and name that file in the
// note. Uninstall still reports ok.
TEST(Uninstall, AnAppHoldingAFileTheInstallDidNotPlaceStaysWithANote) {
    Home h;
    ASSERT_TRUE(h.run(h.plan()).has_value());
    std::string app = pill_app(h);
    test::write_file(app + "/Contents/Resources/my-own-sound.aiff", "mine");
    Snapshot with_mine = snapshot(app);
    std::string note = app + " holds files the install did not place (Contents/Resources/my-own-sound.aiff); left as is";
    auto preview = uninstall_preview(h.home);
    EXPECT_NE(std::find(preview.steps.begin(), preview.steps.end(), UndoView{"note", "", note}), preview.steps.end());
    auto out = uninstall_apply(h.home, h.services);
    EXPECT_TRUE(out.ok) << (out.errors.empty() ? "" : out.errors[0]);
    EXPECT_EQ(diff(with_mine, snapshot(app)), "");
}

TEST(Uninstall, ACrashWhileAnAppIsRemovedIsFinishedByTheNextRun) {
    // The calls that remove the app's files, wherever they are made.
    auto in_app = [](const char* path) { return std::string_view(path).find("QuiltmarkPill.app") != std::string_view::npos; };
    size_t total = 0;
    {
        Home h;
        ASSERT_TRUE(h.run(h.plan()).has_value());
        // With library_calls on, the removals that std::filesystem::remove_all makes inside the
        // shared library are counted too.
        library_calls = true;
        FaultGuard g([&](const char*, const char* path) {
            total += in_app(path);
            return false;
        });
        EXPECT_TRUE(uninstall_apply(h.home, h.services).ok);
        library_calls = false;
    }
    ASSERT_GE(total, 6u);  // three files and three folders at least
    for (size_t k = 1; k <= total; ++k) {
        Home h;
        Snapshot original = snapshot(h.home);
        ASSERT_TRUE(h.run(h.plan()).has_value());
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            size_t n = 0;
            library_calls = true;
            fault = [&](const char*, const char* path) {
                // Only calls on the app's paths count toward k, so each crash falls inside the
                // app's removal.
                if (in_app(path) && ++n == k) ::_exit(0);
                return false;
            };
            (void)uninstall_apply(h.home, h.services);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        auto again = uninstall_preview(h.home);
        // After a crash part-way through removing the app, preview must show no note, so the
        // half-removed app is not taken for one holding the user's files.
        for (const auto& step : again.steps) EXPECT_NE(step.action, "note") << "crash at call " << k << ": " << step.detail;
        auto out = uninstall_apply(h.home, h.services);
        EXPECT_TRUE(out.ok) << "crash at call " << k << ": " << (out.errors.empty() ? "" : out.errors[0]);
        EXPECT_EQ(diff(original, snapshot(h.home)), "") << "crash at call " << k;
    }
}

TEST(Apply, AnAppThatFailsHalfWayLeavesNothingBehind) {
    test::TempDir bin{"qmcp"};
    // The fixture cp acts as if the disk were full; putting its folder first on PATH makes the
    // copy of the release bundle's app fail part-way.
    fs::create_symlink(std::string(QM_TEST_FIXTURES) + "/bin/full-disk-cp", bin / "cp");
    test::ScopedEnv env;
    env.set("PATH", bin.path() + ":/usr/bin:/bin");
    const std::string release = std::string(QM_BUNDLE_DIR) + "/Contents/Resources/scripts";
    struct Case {
        const char* name;
        std::function<void(Home&)> setup;
        std::string error;
    };
    std::vector<Case> cases = {
        // The disk fills while the release bundle's app is copied.
        {"copy", [&](Home& h) {
             h.services.build = [](const std::string& helper, const std::string& source, const std::string& apps) {
                 return helpers::install_app(*helpers::by_name(helper), source, apps);
             };
         }, "ditto failed: cp: error writing '"},
        // A build that stops with part of the app in place.
        {"build", [&](Home& h) {
             h.services.build = [](const std::string& helper, const std::string&,
                                   const std::string& apps) -> Result<std::string> {
                 test::write_file(apps + "/" + helper + ".app/Contents/Info.plist", "");
                 return fail("c++ failed: no space left");
             };
         }, "c++ failed: no space left"},
    };
    for (const auto& c : cases) {
        // Each failure runs alone, where it is only a warning, and then again followed by a change
        // planned against a missing file, which fails the run and forces a rollback.
        for (bool later_failure : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (later_failure ? ", then a failing change" : ""));
            Home h;
            c.setup(h);
            Snapshot original = snapshot(h.home);
            Plan plan = h.plan();
            for (auto& ch : plan.changes)
                if (auto* b = std::get_if<op::Build>(&ch.op)) b->source = release;
            // A change planned against a file that is not there fails the run.
            if (later_failure)
                plan.changes.push_back(Change{h.home + "/.late", op::Write{"x", 0644}, Entry::file("was", 0644), "late",
                                              Undo::Owned});
            auto got = h.run(plan);
            // Either way no part of the app stays behind.
            EXPECT_FALSE(fs::exists(pill_app(h)));
            if (later_failure) {
                ASSERT_FALSE(got.has_value());
                EXPECT_TRUE(got.error().rolled_back);
                EXPECT_EQ(diff(original, snapshot(h.home)), "");
                continue;
            }
            ASSERT_TRUE(got.has_value()) << got.error().error;
            ASSERT_EQ(got->size(), 1u);
            EXPECT_NE(got->front().text.find(" build failed (" + c.error), std::string::npos) << got->front().text;
            EXPECT_TRUE(uninstall_apply(h.home, h.services).ok);
            EXPECT_EQ(diff(original, snapshot(h.home)), "");
        }
    }
}

// Both the build step's cleanup and the rollback fail to delete the half-made app. It becomes the
// one rollback error and stays in the manifest.
TEST(Apply, AHalfMadeAppThatCannotBeTakenOutStaysRecorded) {
    Home h;
    h.services.build = [](const std::string& helper, const std::string&, const std::string& apps) -> Result<std::string> {
        test::write_file(apps + "/" + helper + ".app/Contents/Info.plist", "");
        return fail("c++ failed: no space left");
    };
    Snapshot original = snapshot(h.home);
    Plan plan = h.plan();
    plan.changes.push_back(Change{h.home + "/.late", op::Write{"x", 0644}, Entry::file("was", 0644), "late", Undo::Owned});
    Applied got;
    {
        // Nothing in the half-made app can be removed, not by the build step nor by the rollback.
        library_calls = true;
        // Only library unlinkat calls on the app fail; library_calls must be on for those calls to
        // reach the hook at all.
        FaultGuard g([](const char* call, const char* path) {
            return std::string(call) == "unlinkat" && std::string_view(path).find("QuiltmarkPill.app") != std::string_view::npos;
        });
        got = h.run(plan);
        library_calls = false;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().rolled_back);
    ASSERT_EQ(got.error().rollback_errors.size(), 1u);
    EXPECT_EQ(got.error().rollback_errors[0].find(pill_app(h) + ": "), 0u) << got.error().rollback_errors[0];
    // The manifest still knows it, so uninstall takes it out; only the
    // application data folder that held the kept record stays.
    auto out = uninstall_apply(h.home, h.services);
    EXPECT_TRUE(out.ok) << (out.errors.empty() ? "" : out.errors[0]);
    EXPECT_EQ(diff(original, snapshot(h.home)),
              "new: /Library\nnew: /Library/Application Support\nnew: /Library/Application Support/quiltmark\n");
}

}  // namespace
