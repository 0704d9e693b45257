#pragma once
// The application data folder and the one connection to state.db.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/result.hpp"
#include "core/base/sqlite.hpp"

namespace qm::state {

// HOME/Library/Application Support/quiltmark ("." in place of an unset or
// non-UTF-8 HOME). Does not create it.
std::string app_data_dir();

struct Migration {
    int version;
    const char* name;
    const char* sql;
};
extern const Migration migrations[12];

// Brings the schema to the newest version; see the migration runner notes in state.cpp.
Status run_migrations(db::Conn& conn);

// The state-database handle: one connection behind one lock, for the whole run.
class DbPool {
public:
    // Opens (creating when missing) and sets WAL, foreign keys and the busy
    // time-out. Does not migrate.
    static Result<std::shared_ptr<DbPool>> open(const std::string& path);

    // Runs one unit of work with the connection to itself. A unit that throws
    // poisons the handle: every later call stops the program ("db poisoned").
    // A unit that leaves a transaction open has it rolled back.
    template <class F>
    auto with_conn(F&& unit) -> decltype(unit(std::declval<db::Conn&>())) {
        std::lock_guard<std::mutex> lock(mu_);
        if (poisoned_) {
            std::fputs("db poisoned\n", stderr);
            std::abort();
        }
        struct Guard {
            DbPool& p;
            bool done = false;
            ~Guard() {
                if (!done) p.poisoned_ = true;
                p.conn_.rollback_if_open();
            }
        } guard{*this};
        if constexpr (std::is_void_v<decltype(unit(conn_))>) {
            unit(conn_);
            guard.done = true;
        } else {
            decltype(auto) result = unit(conn_);
            guard.done = true;
            return result;
        }
    }

    explicit DbPool(db::Conn c) : conn_(std::move(c)) {}

private:
    std::mutex mu_;
    bool poisoned_ = false;
    db::Conn conn_;
};

using Db = std::shared_ptr<DbPool>;

// The schema version recorded in the file (0 for none).
Result<int64_t> schema_version(db::Conn& conn);

}  // namespace qm::state
