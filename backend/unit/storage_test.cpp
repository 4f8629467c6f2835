/*
 * Object bodies live as files in a folder and a database row names the current file of each
 * object. The tests store, overwrite and damage that pair, then check that row and file agree
 * again. A write moves the body in, commits the row and then removes the old file; the sweep at a
 * restart settles whatever a stop between those steps left behind.
 */
#include "db/schema.hpp"
#include "storage/upload.hpp"
#include "test_context.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

using namespace zorvu;
namespace fs = std::filesystem;

namespace {

// Object bodies in a folder of the test's own, the index in memory.
struct objects_test : ::testing::Test, unit::test_context {
    // The process id keeps test processes running at the same time out of each other's folders.
    objects_test() : test_context(fs::temp_directory_path() / ("zorvu-objects-" + std::to_string(::getpid()))) {}
    const storage::object_address addr{"transfers", "u1/a.enc"};

    void SetUp() override {
        db::ensure_schema(database);
        fs::create_directories(dir / "tmp");
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path received(const std::string& bytes) {
        // The counter gives each upload its own name, so one part never overwrites another.
        auto p = dir / "tmp" / (std::to_string(m_parts++) + ".part");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before its path is handed on.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    void store(const std::string& bytes) {
        storage::store_object(ctx, addr, {received(bytes), bytes.size(), "application/octet-stream", "\"etag\""});
    }
    // The body the index names for the object, or nullopt without a row or a file.
    std::optional<std::string> body() {
        // Goes through the index, as a reader would, and also checks that the recorded size
        // matches the file.
        auto st = database.prepare("SELECT file_name, size FROM objects WHERE bucket = ?1 AND object_key = ?2");
        st.bind(1, addr.bucket).bind(2, addr.key);
        if (!st.step()) return std::nullopt;
        std::ifstream in(dir / st.text(0), std::ios::binary);
        if (!in) return std::nullopt;
        std::string bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(std::int64_t(bytes.size()), st.integer(1));
        return bytes;
    }
    std::set<std::string> files() {
        // Only regular files directly in the folder count; the parts under tmp are left out.
        std::set<std::string> out;
        for (auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) out.insert(e.path().filename().string());
        return out;
    }
    // Comparing files() with just this name proves two things at once: the indexed file exists and
    // no other is left over.
    std::string named_file() {
        auto st = database.prepare("SELECT file_name FROM objects WHERE bucket = ?1 AND object_key = ?2");
        st.bind(1, addr.bucket).bind(2, addr.key);
        return st.step() ? st.text(0) : std::string();
    }

private:
    int m_parts = 0;
};

} // namespace

TEST_F(objects_test, a_new_version_replaces_the_old_one_and_its_file) {
    store("first version");
    store("second, longer version");
    EXPECT_EQ(body(), "second, longer version");
    EXPECT_EQ(files(), std::set<std::string>{named_file()});
}

TEST_F(objects_test, a_stop_at_any_step_of_a_write_leaves_one_whole_version_after_the_restart) {
    store("old version");
    // What a stop leaves at each step of writing the new version: the body
    // moved into the folder; the row naming it committed; the old file removed.
    struct row {
        const char* stopped;
        bool row_committed;
        const char* expected;
    };
    const row rows[] = {
        {"after the body was moved in", false, "old version"},
        {"after the row was committed", true, "new version"},
    };
    for (auto& r : rows) {
        // copy_file throws if the target exists, so this also relies on a name different from the
        // old version's file.
        auto new_file = storage::new_object_file(dir, addr);
        fs::copy_file(received("new version"), new_file);
        // The size is set to 11, the length of "new version", because body() compares it with the
        // file.
        if (r.row_committed)
            database.prepare("UPDATE objects SET file_name = ?1, size = 11 WHERE object_key = ?2")
                .bind(1, new_file.filename().string())
                .bind(2, addr.key)
                .run();
        // Plays the restart. Whichever file the row does not name has to go: the new one before
        // the commit, the old one after it.
        storage::sweep_objects(ctx);
        EXPECT_EQ(body(), r.expected) << r.stopped;
        EXPECT_EQ(files(), std::set<std::string>{named_file()}) << r.stopped;
        // Back to the old version for the next case.
        store("old version");
    }
}

TEST_F(objects_test, the_restart_drops_rows_whose_body_is_gone) {
    store("a body");
    // Removes the file behind the index's back, leaving a row that points to nothing.
    fs::remove(dir / named_file());
    storage::sweep_objects(ctx);
    EXPECT_FALSE(body());
    // body() is also empty when only the file is missing, so the row itself has to be counted.
    auto st = database.prepare("SELECT COUNT(*) FROM objects");
    st.step();
    EXPECT_EQ(st.integer(0), 0);
}

TEST_F(objects_test, a_failed_index_write_leaves_no_file_behind) {
    // Without the table the index write must fail, after the body was received.
    database.exec_script("DROP TABLE objects;");
    EXPECT_THROW(store("never indexed"), db::sql_error);
    // The failed write has to take its own file away, as no row would ever name it.
    EXPECT_TRUE(files().empty());
}

TEST(object_index, an_index_made_before_objects_kept_metadata_gains_the_column_and_keeps_its_rows) {
    db::database database(":memory:");
    // Builds the older table by hand, without the metadata column, and with one row to carry over.
    database.exec_script(R"sql(
CREATE TABLE objects (
  bucket TEXT NOT NULL, object_key TEXT NOT NULL, file_name TEXT NOT NULL, size INTEGER NOT NULL,
  content_type TEXT NOT NULL, etag TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (bucket, object_key));
INSERT INTO objects VALUES ('transfers', 'u/a.enc', 'f', 1, 'application/octet-stream', '"e"', 0);
)sql");
    db::ensure_schema(database);
    // SQLite rejects adding a column that is already there, so the second call must notice that
    // the first has done it.
    db::ensure_schema(database); // and again, as every start does
    auto st = database.prepare("SELECT object_key, metadata FROM objects");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "u/a.enc");
    EXPECT_EQ(st.text(1), "");
}
