/*
 * Tests the spawn lock, a single row (id 1) in the spawn_lock table. try_acquire either takes that
 * row or reports it held, acquire_blocking waits up to a limit in seconds, and the SpawnLock guard
 * deletes the row on release or destruction. The guard deletes only a row whose holder and
 * acquisition time are both its own. Helpers read and write the row directly to set up expired,
 * foreign and re-taken leases. The test binary also serves as a probe: when QM_SPAWN_PROBE_DB is
 * set, a static initializer runs the probe and exits before any test starts, which lets the last
 * test fork six copies and check their shared log.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/base/process.hpp"
#include "core/workspace/spawn.hpp"
#include "core/base/sqlite.hpp"
#include "core/state/state.hpp"
#include "tests/support/testenv.hpp"

using namespace qm;

namespace {

// Opens a pool on the path and, unless migrate is false, runs the migrations on it. If the open
// fails there is no Db to return, so the process aborts after recording the failure.
state::Db open_db(const std::string& path, bool migrate = true) {
    auto db = state::DbPool::open(path);
    if (!db) {
        ADD_FAILURE() << db.error();
        std::abort();
    }
    if (migrate) {
        // The migrations create spawn_lock. DatabaseFailureIsReported passes false to get a
        // database without that table.
        auto r = (*db)->with_conn([](db::Conn& c) { return state::run_migrations(c); });
        EXPECT_TRUE(r) << (r ? "" : r.error());
    }
    return *db;
}

// One row of spawn_lock: the holder text and two unix times in seconds.
struct Row {
    std::string holder;
    int64_t acquired_at, expires_at;
};

// Returns nullopt when the query cannot be prepared or finds no row. The tests read that as "the
// lock is released".
std::optional<Row> lock_row(const state::Db& db) {
    return db->with_conn([](db::Conn& c) -> std::optional<Row> {
        auto st = c.prepare("SELECT holder, acquired_at, expires_at FROM spawn_lock WHERE id = 1");
        if (!st || !*st->step()) return std::nullopt;
        return Row{*st->text(0), *st->i64(1), *st->i64(2)};
    });
}

void put_row(const state::Db& db, const std::string& holder, int64_t acquired, int64_t expires) {
    db->with_conn([&](db::Conn& c) {
        // INSERT OR REPLACE overwrites whatever row 1 holds, so a test can plant any holder and
        // times whatever the current state is.
        auto st = c.prepare("INSERT OR REPLACE INTO spawn_lock (id, holder, acquired_at, expires_at) VALUES (1, ?1, ?2, ?3)");
        // A failed ASSERT here returns only from the lambda: it fails the test and skips the rest
        // of this helper.
        ASSERT_TRUE(st);
        st->bind(1, std::string_view(holder)).bind(2, acquired).bind(3, expires);
        ASSERT_TRUE(st->run());
    });
}

// Lock probe: this same binary, started with QM_SPAWN_PROBE_DB set, takes the
// lock a few times and logs when it holds it; it never reaches the tests.
void append_line(const std::string& path, const std::string& line) {
    // O_APPEND makes each write land at the end of the file, so lines from the six probe processes
    // do not overwrite one another.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    std::string l = line + "\n";
    (void)!::write(fd, l.data(), l.size());
    ::close(fd);
}

// Exits with 2 when the database or the log path is missing, 1 after logging a failed lock
// attempt, and 0 after three rounds. Each round logs "enter", holds the lock for 40 ms, then logs
// "leave".
int run_probe(const char* db_path) {
    const char* log = std::getenv("QM_SPAWN_PROBE_LOG");
    auto db = state::DbPool::open(db_path);
    if (!db || !log) return 2;
    std::string me = std::to_string(::getpid());
    for (int round = 0; round < 3; ++round) {
        auto lock = workspace::acquire_blocking(*db, "probe", 60);
        if (!lock) {
            append_line(log, "error " + me + " " + lock.error());
            return 1;
        }
        append_line(log, "enter " + me + " " + lock->holder());
        // Hold long enough that the others are certainly trying meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        // "leave" is written while the guard still holds the lock. The guard releases only at the
        // end of the iteration, so no other probe can log "enter" between this probe's enter and
        // leave.
        append_line(log, "leave " + me);
    }
    return 0;
}

// A namespace-scope initializer runs before main, so a probe process never reaches the tests.
// std::_Exit ends it without running gtest or any static destructors.
const bool probe_mode = [] {
    if (const char* db = std::getenv("QM_SPAWN_PROBE_DB")) std::_Exit(run_probe(db));
    return false;
}();

}  // namespace

// Takes the lock, checks the row it wrote, checks that a second attempt finds it held, and checks
// that only the guard that currently owns the row deletes it.
TEST(SpawnLock, TakesRowAndReleasesOnDrop) {
    test::TempDir dir;
    auto db = open_db(dir / "state.db");
    {
        auto lock = workspace::try_acquire(db, "dashboard");
        ASSERT_TRUE(lock) << lock.error();
        ASSERT_TRUE(lock->has_value());
        // The holder text is the name passed in, a colon, and the process id.
        std::string holder = "dashboard:" + std::to_string(::getpid());
        EXPECT_EQ((*lock)->holder(), holder);
        auto row = lock_row(db);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->holder, holder);
        // The lease lasts 60 seconds from the time of acquisition.
        EXPECT_EQ(row->expires_at, row->acquired_at + 60);
        EXPECT_EQ(row->acquired_at, (*lock)->acquired_at());

        // Held: a second attempt, even from this process, finds it taken.
        auto again = workspace::try_acquire(db, "dashboard");
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->has_value());

        // Moving the guard moves the ownership; the moved-from one releases nothing.
        workspace::SpawnLock moved = std::move(**lock);
        // Resetting the optional destroys the moved-from guard. The row must survive, because
        // `moved` now owns it and deletes it when the block ends.
        lock->reset();
        EXPECT_TRUE(lock_row(db));
    }
    EXPECT_FALSE(lock_row(db));
}

// A row whose expiry time lies 40 seconds in the past counts as free. try_acquire replaces it with
// a fresh 60-second lease under this process's holder text.
TEST(SpawnLock, ExpiredRowIsTakenOver) {
    test::TempDir dir;
    auto db = open_db(dir / "state.db");
    int64_t now = db::unix_now();
    put_row(db, "qm:1", now - 100, now - 40);
    auto lock = workspace::try_acquire(db, "dashboard");
    ASSERT_TRUE(lock && lock->has_value());
    auto row = lock_row(db);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->holder, "dashboard:" + std::to_string(::getpid()));
    EXPECT_GE(row->acquired_at, now);
    EXPECT_EQ(row->expires_at, row->acquired_at + 60);
}

// Release deletes the row only when both the holder and acquired_at match the guard's own. The
// same holder with a later time is kept, and so is another holder with the guard's time.
TEST(SpawnLock, ReleaseLeavesARowTakenOverBySameHolder) {
    test::TempDir dir;
    auto db = open_db(dir / "state.db");
    auto lock = workspace::try_acquire(db, "dashboard");
    ASSERT_TRUE(lock && lock->has_value());
    // Our lease ran out and another thread of this process took the row: same
    // holder text, later acquisition time.
    std::string holder = (*lock)->holder();
    int64_t later = (*lock)->acquired_at() + 61;
    put_row(db, holder, later, later + 60);
    lock->reset();
    auto row = lock_row(db);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->acquired_at, later);

    // Another holder's row is never deleted either.
    put_row(db, "qm:77", later, later + 60);
    // The guard is built straight from a holder and an acquisition time that it does not own in
    // the row.
    workspace::SpawnLock stale(db, holder, later);
    stale.release();
    EXPECT_TRUE(lock_row(db));
}

// The planted lease expires after one second, so acquire_blocking with a 30-second limit succeeds
// once it lapses. The later calls meet a lease that outlasts their limit and fail.
TEST(SpawnLock, BlockingWaitsForLeaseOrGivesUp) {
    test::TempDir dir;
    auto db = open_db(dir / "state.db");
    int64_t now = db::unix_now();
    put_row(db, "qm:1", now, now + 1);
    auto lock = workspace::acquire_blocking(db, "dashboard", 30);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->holder(), "dashboard:" + std::to_string(::getpid()));

    // With the lock held by the 60-second lease above, a limit of 0 gives up at once. The message
    // names the limit in seconds.
    auto other = workspace::acquire_blocking(db, "qm", 0);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "another process has been spawning for more than 0s");
    // This replaces this test's own lease with one that runs 600 seconds, so the one-second wait
    // cannot outlast it.
    put_row(db, "qm:1", now, now + 600);
    other = workspace::acquire_blocking(db, "qm", 1);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "another process has been spawning for more than 1s");
}

// Without migrations the table is missing. Both entry points report SQLite's message with "spawn
// lock: " in front.
TEST(SpawnLock, DatabaseFailureIsReported) {
    test::TempDir dir;
    auto db = open_db(dir / "state.db", /*migrate=*/false);
    auto r = workspace::try_acquire(db, "dashboard");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "spawn lock: no such table: spawn_lock");
    auto b = workspace::acquire_blocking(db, "dashboard", 30);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "spawn lock: no such table: spawn_lock");
    // The failed attempt left no transaction open.
    EXPECT_FALSE(db->with_conn([](db::Conn& c) { return c.in_transaction(); }));
}

// Six separate processes each take the lock three times. The log must show one holder at a time,
// 18 enter/leave pairs in all, three per process, and no row left afterwards.
TEST(SpawnLock, SixProcessesTakeTurns) {
    test::TempDir dir;
    std::string db_path = dir / "state.db";
    auto db = open_db(db_path);
    std::string log = dir / "probe.log";
    // /proc/self/exe names the running test binary, so each child can exec this same program.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    std::vector<pid_t> kids;
    for (int i = 0; i < 6; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("QM_SPAWN_PROBE_DB", db_path.c_str(), 1);
            ::setenv("QM_SPAWN_PROBE_LOG", log.c_str(), 1);
            ::execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe " << pid << " status " << status;
    }

    std::istringstream in(test::read_file(log));
    std::string line;
    std::map<std::string, int> entered;
    std::string holding;
    int pairs = 0;
    // Replays the log in order. An "enter" must find nobody holding the lock, and a "leave" must
    // come from the current holder.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string verb, pid, holder;
        words >> verb >> pid >> holder;
        if (verb == "enter") {
            EXPECT_EQ(holding, "") << "two holders at once: " << holding << " and " << pid;
            EXPECT_EQ(holder, "probe:" + pid);
            holding = pid;
            ++entered[pid];
        } else if (verb == "leave") {
            EXPECT_EQ(holding, pid);
            holding.clear();
            ++pairs;
        } else {
            ADD_FAILURE() << line;
        }
    }
    // 6 processes × 3 rounds = 18 completed holds.
    EXPECT_EQ(pairs, 18);
    EXPECT_EQ(entered.size(), 6u);
    for (const auto& [pid, n] : entered) EXPECT_EQ(n, 3) << pid;
    // Every probe's guard released its row, so the table is empty again.
    EXPECT_FALSE(lock_row(db));
}
