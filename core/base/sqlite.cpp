/*
 * Wraps SQLite handles in move-only owners: Conn owns a connection and prepares Stmt objects that
 * keep its handle for error messages and change counts. A statement is bound by 1-based index,
 * stepped until SQLITE_DONE, and read column by column with the stored type checked, so nothing
 * converts silently. reset makes it reusable with its bindings cleared. Every failure comes back
 * as a Result or Status carrying SQLite's message text.
 */
#include "core/base/sqlite.hpp"

#include <chrono>

namespace qm::db {

namespace {
// Names a column type code for mismatch messages; any unlisted code, SQLITE_NULL included, reads
// as Null.
const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}
}  // namespace

// Truncates to whole seconds since the epoch; a clock set before 1970 gives a negative count,
// which is clamped to 0.
int64_t unix_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : static_cast<int64_t>(s);
}

// Finalizes this statement before adopting the other's; the source loses its statement, so its
// destructor does nothing.
Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        if (s_) sqlite3_finalize(s_);
        db_ = o.db_;
        s_ = o.s_;
        o.s_ = nullptr;
    }
    return *this;
}

Stmt::~Stmt() {
    if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
}
// SQLITE_TRANSIENT has SQLite copy the bytes at once, so the view need not outlive the call.
Stmt& Stmt::bind(int i, std::string_view v) {
    // SQLite binds NULL for a null pointer; an empty view may carry one.
    sqlite3_bind_text64(s_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}
Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
    if (v) return bind(i, std::string_view(*v));
    return bind_null(i);
}
Stmt& Stmt::bind_null(int i) {
    sqlite3_bind_null(s_, i);
    return *this;
}

// Any code but ROW or DONE, such as SQLITE_BUSY once the busy timeout runs out, becomes an error
// with the connection's latest message.
Result<bool> Stmt::step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(db_));
}

// Steps past any rows unread, then answers the rows changed by the connection's latest INSERT,
// UPDATE or DELETE.
Result<int> Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return r.error();
        if (!*r) break;
    }
    return sqlite3_changes(db_);
}

// A reset after a failed step reports that failure again, and the bindings then stay; on success
// every parameter goes back to NULL.
Status Stmt::reset() {
    if (sqlite3_reset(s_) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
    sqlite3_clear_bindings(s_);
    return {};
}

// Gives, for example, "Invalid column type Text at index: 2, name: id".
std::string Stmt::type_error(int col) const {
    const char* name = sqlite3_column_name(s_, col);
    return std::string("Invalid column type ") + type_name(sqlite3_column_type(s_, col)) +
           " at index: " + std::to_string(col) + ", name: " + (name ? name : "");
}

// The length comes from column_bytes, so embedded NUL bytes survive.
Result<std::string> Stmt::text(int col) const {
    if (sqlite3_column_type(s_, col) != SQLITE_TEXT) return fail(type_error(col));
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

// NULL becomes an empty optional; any other non-text type gives the same error as text().
Result<std::optional<std::string>> Stmt::opt_text(int col) const {
    if (sqlite3_column_type(s_, col) == SQLITE_NULL) return std::optional<std::string>{};
    auto t = text(col);
    if (!t) return t.error();
    return std::optional<std::string>(std::move(*t));
}

Result<int64_t> Stmt::i64(int col) const {
    if (sqlite3_column_type(s_, col) != SQLITE_INTEGER) return fail(type_error(col));
    return static_cast<int64_t>(sqlite3_column_int64(s_, col));
}

Conn& Conn::operator=(Conn&& o) noexcept {
    if (this != &o) {
        if (h_) sqlite3_close_v2(h_);
        h_ = o.h_;
        o.h_ = nullptr;
    }
    return *this;
}

Conn::~Conn() {
    if (h_) sqlite3_close_v2(h_);
}

// c_str() would cut the path at a NUL byte. When opening fails, SQLite may still return a handle,
// which holds the better message and must be closed.
Result<Conn> Conn::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail("path contains a NUL byte");
    sqlite3* h = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
        if (h) sqlite3_close_v2(h);
        return fail(msg);
    }
    sqlite3_extended_result_codes(h, 1);
    // Busy waits apply from the first statement on, so two processes opening
    // one fresh file (the WAL switch needs a write lock) wait for each other.
    sqlite3_busy_timeout(h, 5000);
    return Conn(h);
}

Status Conn::exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(h_);
        sqlite3_free(err);
        return fail(msg);
    }
    return {};
}

// Passing the byte length means the view needs no terminator; only the first statement is
// compiled, and any text after it is ignored.
Result<Stmt> Conn::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
        return fail(sqlite3_errmsg(h_));
    return Stmt(h_, s);
}

// Autocommit off means a BEGIN is open; a moved-from Conn has no handle and answers false.
bool Conn::in_transaction() const { return h_ && !sqlite3_get_autocommit(h_); }

void Conn::rollback_if_open() {
    if (in_transaction()) sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int64_t Conn::changes() const { return sqlite3_changes64(h_); }

}  // namespace qm::db
