#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zorvu::db {

struct sql_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class statement;

// One SQLite connection. Every query goes through a prepared statement with
// bound parameters; no value is ever joined into SQL text.
class database {
public:
    // path ":memory:" opens a private in-memory database.
    explicit database(const std::string& path);
    ~database();
    database(const database&) = delete;
    database& operator=(const database&) = delete;

    // For fixed schema text only (no values): CREATE TABLE and the like.
    void exec_script(std::string_view sql);
    statement prepare(std::string_view sql);
    std::int64_t changes() const;
    sqlite3* handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

class statement {
public:
    statement(database& db, std::string_view sql);
    ~statement();
    statement(statement&& other) noexcept;
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    statement& operator=(statement&&) = delete;

    // Parameters are numbered from 1, as in SQL "?1".
    statement& bind(int index, std::string_view value);
    statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    statement& bind(int index, std::int64_t value);
    statement& bind(int index, int value) { return bind(index, std::int64_t(value)); }
    statement& bind(int index, bool value) { return bind(index, std::int64_t(value ? 1 : 0)); }
    statement& bind_null(int index);
    statement& bind(int index, const std::optional<std::string>& value);

    // Advances to the next row; false when done.
    bool step();
    // Runs a statement that returns no rows.
    void run();

    std::string text(int column) const;
    std::optional<std::string> opt_text(int column) const;
    std::int64_t integer(int column) const;
    bool is_null(int column) const;

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
};

// BEGIN IMMEDIATE on construction; rolled back on destruction unless
// commit() ran, so a failure half-way leaves no partial state.
class transaction {
public:
    explicit transaction(database& db);
    ~transaction();
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;
    void commit();

private:
    database& m_db;
    bool m_done = false;
};

} // namespace zorvu::db
