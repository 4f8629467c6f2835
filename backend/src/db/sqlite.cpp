/*
 * Wraps the SQLite C API in owning types and turns its error codes into sql_error. A database
 * makes statements; each is bound, stepped, read column by column while a row is current, and
 * finalized when destroyed. Statements and transactions use the connection without owning it, so
 * they must be gone before their database is.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

namespace zorvu::db {
namespace {

// The message is that of the connection's latest call, so this has to run before any other call on
// it.
[[noreturn]] void fail(sqlite3* db, const char* what) {
    throw sql_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

} // namespace

// SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking of the connection: two threads must not use
// it at once.
database::database(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still hands back a handle. Its message is copied before the close
        // frees it, and the close is done here because a throwing constructor skips the
        // destructor.
        std::string msg = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw sql_error("cannot open database: " + msg);
    }
    // A locked database is retried for up to 5000 ms before the call fails.
    sqlite3_busy_timeout(m_db, 5000);
    // Set per connection; without it the ON DELETE CASCADE clauses would do nothing.
    exec_script("PRAGMA foreign_keys = ON;");
    // An in-memory database cannot use a write-ahead log.
    if (path != ":memory:") exec_script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
}

database::~database() { sqlite3_close(m_db); }

// sqlite3_exec needs a terminating NUL, which a string_view need not have, hence the copy.
void database::exec_script(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw sql_error("sql script failed: " + msg);
    }
}

statement database::prepare(std::string_view sql) { return statement(*this, sql); }

std::int64_t database::changes() const { return sqlite3_changes(m_db); }

// Only the first statement in the text is compiled; scripts go through exec_script.
statement::statement(database& db, std::string_view sql) : m_db(db.handle()) {
    if (sqlite3_prepare_v2(m_db, sql.data(), int(sql.size()), &m_stmt, nullptr) != SQLITE_OK) fail(m_db, "prepare");
}

statement::~statement() { sqlite3_finalize(m_stmt); }

// Clearing the source leaves one owner; finalizing its null pointer does nothing.
statement::statement(statement&& other) noexcept : m_db(other.m_db), m_stmt(other.m_stmt) { other.m_stmt = nullptr; }

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the value may be a temporary.
statement& statement::bind(int index, std::string_view value) {
    if (sqlite3_bind_text(m_stmt, index, value.data(), int(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        fail(m_db, "bind");
    return *this;
}

statement& statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK) fail(m_db, "bind");
    return *this;
}

statement& statement::bind_null(int index) {
    if (sqlite3_bind_null(m_stmt, index) != SQLITE_OK) fail(m_db, "bind");
    return *this;
}

statement& statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

bool statement::step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(m_db, "step");
}

void statement::run() {
    while (step()) {}
}

// The bytes are counted after the conversion to text, as the count depends on it. NULL reads as an
// empty string; opt_text tells the two apart.
std::string statement::text(int column) const {
    auto p = sqlite3_column_text(m_stmt, column);
    return p ? std::string(reinterpret_cast<const char*>(p), std::size_t(sqlite3_column_bytes(m_stmt, column)))
             : std::string();
}

std::optional<std::string> statement::opt_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::int64_t statement::integer(int column) const { return sqlite3_column_int64(m_stmt, column); }

bool statement::is_null(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

// Taking the write lock at once means that what is read inside cannot be changed by another
// connection before the write. Transactions do not nest.
transaction::transaction(database& db) : m_db(db) { m_db.prepare("BEGIN IMMEDIATE").run(); }

transaction::~transaction() {
    if (!m_done) {
        // A throw from a destructor during unwinding would end the program.
        try {
            m_db.prepare("ROLLBACK").run();
        } catch (...) {}
    }
}

void transaction::commit() {
    m_db.prepare("COMMIT").run();
    // Set only after COMMIT succeeds, so a failed one is still rolled back.
    m_done = true;
}

} // namespace zorvu::db
