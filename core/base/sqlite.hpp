#pragma once
// A thin, checked layer over the SQLite C API. Column readers check the
// stored type: text in an INTEGER column is an error, never a silent 0.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "core/base/result.hpp"

namespace qm::db {

class Stmt {
public:
    Stmt() = default;
    Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
    Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Parameters are numbered from 1 (?1, ?2, ...).
    Stmt& bind(int i, int64_t v);
    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, const std::optional<std::string>& v);
    Stmt& bind_null(int i);

    // True while a row is available; false when done.
    Result<bool> step();
    // Runs to completion; answers the changed-row count.
    Result<int> run();
    Status reset();

    // Steps through every row, handing each to `on_row(const Stmt&)`, which
    // answers a Status; stops at the first error, its own or SQLite's.
    template <class F>
    Status each(F&& on_row) {
        for (;;) {
            auto row = step();
            if (!row) return row.error();
            if (!*row) return {};
            if (auto s = on_row(std::as_const(*this)); !s) return s;
        }
    }
    // Every row read by `read(const Stmt&)`, which answers a Result<T>.
    template <class T, class Read>
    Result<std::vector<T>> collect(Read&& read) {
        std::vector<T> out;
        auto s = each([&](const Stmt& st) -> Status {
            auto rec = read(st);
            if (!rec) return rec.error();
            out.push_back(std::move(*rec));
            return {};
        });
        if (!s) return s.error();
        return out;
    }

    // Column readers by position, with the stored type checked.
    Result<std::string> text(int col) const;
    Result<std::optional<std::string>> opt_text(int col) const;
    Result<int64_t> i64(int col) const;

private:
    std::string type_error(int col) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* s_ = nullptr;
};

enum class Begin { deferred, immediate };

class Conn {
public:
    Conn() = default;
    explicit Conn(sqlite3* h) : h_(h) {}
    Conn(Conn&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    Conn& operator=(Conn&&) noexcept;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    // Opens read-write, creating the file when missing, with extended result codes.
    static Result<Conn> open(const std::string& path);

    Status exec(const std::string& sql);       // one batch, several statements allowed
    Result<Stmt> prepare(std::string_view sql);
    bool in_transaction() const;
    // ROLLBACK when a transaction is open; its own failure is ignored.
    void rollback_if_open();
    int64_t changes() const;

    // Runs `body()` (answering a Result) in one transaction: BEGIN, the body,
    // COMMIT. A failure of any of them rolls back and answers that failure.
    // `immediate` takes the write lock first, for a read that decides a write.
    template <class F>
    auto transaction(Begin how, F&& body) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (auto s = exec(how == Begin::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !s)
            return s.error();
        R r = body();
        if (r)
            if (auto s = exec("COMMIT"); !s) r = s.error();
        if (!r) rollback_if_open();
        return r;
    }
    sqlite3* handle() const { return h_; }

private:
    sqlite3* h_ = nullptr;
};

// Whole Unix seconds now; 0 when the clock reads before 1970.
int64_t unix_now();

}  // namespace qm::db
