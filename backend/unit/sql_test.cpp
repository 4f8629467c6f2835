/*
 * Statements are run against a real SQLite database in memory to check the wrapper's promises:
 * bound values stay data, an uncommitted transaction leaves nothing, values survive the round trip
 * and errors arrive as exceptions. Apart from the error test, which needs no tables, each test
 * starts from the full schema.
 */
#include "db/schema.hpp"
#include "db/sqlite.hpp"

#include <gtest/gtest.h>

using namespace zorvu::db;

namespace {

struct db_test : ::testing::Test {
    // Each test gets a new fixture and with it a private, empty database, so rows cannot leak
    // between tests.
    database db{":memory:"};
    void SetUp() override { ensure_schema(db); }
    // Takes a whole query, not a table name. COUNT(*) always gives one row, so the result of
    // step() is not checked. Columns count from 0, bound parameters from 1.
    std::int64_t count(const char* table_sql) {
        auto st = db.prepare(table_sql);
        st.step();
        return st.integer(0);
    }
};

} // namespace

TEST_F(db_test, hostile_text_is_stored_as_data_never_run_as_sql) {
    // The last text has a zero byte inside; without the explicit length of 8 the string would end
    // after "nul".
    const std::string hostile[] = {"x'); DROP TABLE users; --", "' OR '1'='1", "\"; DELETE FROM users; \"",
                                   std::string("nul\0byte", 8)};
    int n = 0;
    for (auto& text : hostile) {
        db.prepare("INSERT INTO users(id, email, created_at) VALUES(?1, ?2, ?3)")
            .bind(1, "u" + std::to_string(n++))
            .bind(2, text)
            .bind(3, 1)
            .run();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 4);
    for (auto& text : hostile) {
        auto st = db.prepare("SELECT email FROM users WHERE email = ?1");
        st.bind(1, text);
        ASSERT_TRUE(st.step()) << text;
        // For the text with the zero byte this also needs all 8 bytes to come back.
        EXPECT_EQ(st.text(0), text);
        // A second row would mean the condition matched more than the one e-mail.
        EXPECT_FALSE(st.step());
    }
    auto none = db.prepare("SELECT COUNT(*) FROM users WHERE email = ?1");
    // Pasted into the SQL, this text would make the condition true for all 4 rows; bound, it
    // equals none of them.
    none.bind(1, "' OR '1'='1' --x");
    none.step();
    EXPECT_EQ(none.integer(0), 0);
}

TEST_F(db_test, transaction_rolls_back_unless_committed) {
    {
        // Leaves its scope without a commit, so the destructor has to undo the insert.
        transaction tx(db);
        db.prepare("INSERT INTO users(id, email, created_at) VALUES('a', 'a@x.y', 1)").run();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
    try {
        // The second insert throws before commit() is reached, and unwinding must take back 'b' as
        // well, though its own insert succeeded.
        transaction tx(db);
        db.prepare("INSERT INTO users(id, email, created_at) VALUES('b', 'b@x.y', 1)").run();
        db.prepare("INSERT INTO users(id, email, created_at) VALUES('c', 'b@x.y', 1)").run(); // unique e-mail: throws
        tx.commit();
    } catch (const sql_error&) {}
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
    {
        // Starting again also shows that both rollbacks really ended their transactions.
        transaction tx(db);
        db.prepare("INSERT INTO users(id, email, created_at) VALUES('d', 'd@x.y', 1)").run();
        tx.commit();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(db_test, nulls_and_integers_round_trip) {
    // 1 << 40 does not fit in 32 bits, so a narrowing anywhere on the way would show. The empty
    // optional has to be stored as NULL.
    db.prepare("INSERT INTO users(id, email, created_at, confirmed_at) VALUES(?1, ?2, ?3, ?4)")
        .bind(1, "u")
        .bind(2, "e@x.y")
        .bind(3, std::int64_t(1) << 40)
        .bind(4, std::optional<std::string>{})
        .run();
    auto st = db.prepare("SELECT created_at, confirmed_at FROM users");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.integer(0), std::int64_t(1) << 40);
    EXPECT_TRUE(st.is_null(1));
    EXPECT_FALSE(st.opt_text(1).has_value());
}

TEST_F(db_test, clear_all_empties_every_table) {
    db.prepare("INSERT INTO users(id, email, created_at) VALUES('a', 'a@x.y', 1)").run();
    db.prepare("INSERT INTO sessions(id, user_id, created_at) VALUES('s', 'a', 1)").run();
    db.prepare("INSERT INTO rate_limits(scope, subject, full_at, updated_at) VALUES('otp', 'a@x.y', 1, 1)").run();
    clear_all(db);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
    // Every table, including the ones added after this test was written.
    auto tables = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    while (tables.step()) {
        // A table name cannot be a bound parameter, so it is quoted into the text.
        auto rows = db.prepare("SELECT COUNT(*) FROM \"" + tables.text(0) + "\"");
        rows.step();
        EXPECT_EQ(rows.integer(0), 0) << tables.text(0);
    }
}

TEST(db_errors, bad_sql_throws_instead_of_crashing) {
    database db(":memory:");
    EXPECT_THROW(db.prepare("SELEKT 1"), sql_error);
    // Both statements are valid alone; the second fails only because the first has run, so errors
    // late in a script must surface too.
    EXPECT_THROW(db.exec_script("CREATE TABLE t(a); CREATE TABLE t(a);"), sql_error);
}
