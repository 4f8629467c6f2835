// save_file and open_file: the Downloads folder, the name rule, the write
// on the blocking pool, and what open_file agrees to open.
#include "command_support.hpp"

#include "commands/files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

namespace {

using json = nlohmann::json;
using namespace zorvu::testing;

// Runs the file commands against a temporary home, so the real Downloads folder is never touched.
// The app is a member and so already launched when SetUp creates the folder.
class files : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(downloads);
        ASSERT_TRUE(f.launched) << f.launched.err().message;
    }
    // Both arguments are JSON, so a test can pass exactly what a page would send: the content is
    // an array of byte values.
    json save(const json& file_name, const json& content) {
        return f.fake->window("main").invoke("save_file", {{"fileName", file_name}, {"content", content}});
    }
    json open(const std::string& path) { return f.fake->window("receive").invoke("open_file", {{"path", path}}); }
    // Lists everything in the folder, temporary files included, which lets the tests show that
    // none stay behind. The names are sorted because a directory iterator has no fixed order.
    std::vector<std::string> downloaded() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(downloads)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The order of these members matters: the callback of `f` reads `home`, so `home` must be
    // built first. Destruction runs the other way, so the app is gone before its folder is.
    temp_dir home;
    std::filesystem::path downloads = home / "Downloads";
    fake_app f = make_fake_app(
        {.prepare_platform = [this](shell::fake::platform& p) { p.set_folders(folders_in(home.path())); }});
};

struct name_case {
    const char* name;
    std::string file_name;
    std::optional<std::string> lands_as; // nothing: refused as an invalid name
};

// Joins the fixture to the parameter interface, so the table below runs with the same folders and
// app as the plain tests.
class save_file_names : public files, public ::testing::WithParamInterface<name_case> {};

TEST_P(save_file_names, only_the_final_component_is_used) {
    const auto& c = GetParam();
    // The four bytes spell "note".
    const json reply = save(c.file_name, {110, 111, 116, 101});
    if (!c.lands_as) {
        // The message quotes the name as it was sent, not the component left after cutting.
        EXPECT_EQ(reply, fail("invalid file name \"" + c.file_name + "\": it names no file"));
        EXPECT_TRUE(downloaded().empty());
        return;
    }
    EXPECT_EQ(reply, ok((downloads / *c.lands_as).string()));
    // The whole listing is compared, so a sub folder created on the way or a second file would
    // fail the case.
    EXPECT_EQ(downloaded(), std::vector<std::string>{*c.lands_as});
    EXPECT_EQ(read_file(downloads / *c.lands_as), "note");
}

// Slash, backslash and colon all end a component, whatever the platform: C:\Windows\notes.txt and
// c:notes.txt both land as notes.txt. What remains is used unchanged, leading space and dot
// included. It is refused if it is empty, as after "sub/", or is "." or "..", as after "sub/..".
INSTANTIATE_TEST_SUITE_P(names, save_file_names,
                         ::testing::Values(name_case{"plain", "notes.txt", "notes.txt"},
                                           name_case{"backslash_parent", "..\\notes.txt", "notes.txt"},
                                           name_case{"drive_path", "C:\\Windows\\notes.txt", "notes.txt"},
                                           name_case{"sub_folder", "sub/notes.txt", "notes.txt"},
                                           name_case{"parent_folders", "../../.bashrc", ".bashrc"},
                                           name_case{"absolute", "/etc/passwd", "passwd"},
                                           name_case{"colon", "c:notes.txt", "notes.txt"},
                                           name_case{"kept_as_it_is", " Report (1).PDF", " Report (1).PDF"},
                                           name_case{"empty", "", std::nullopt}, name_case{"dot", ".", std::nullopt},
                                           name_case{"dot_dot", "..", std::nullopt},
                                           name_case{"parent_of_sub", "sub/..", std::nullopt},
                                           name_case{"trailing_slash", "sub/", std::nullopt},
                                           name_case{"trailing_backslash", "sub\\", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(files, a_nul_in_the_name_is_refused) {
    // The length of 9 is given explicitly; built from the literal alone, the string would end at
    // the NUL and be the valid name "no".
    EXPECT_EQ(save(std::string("no\0te.txt", 9), {1}), fail("invalid file name: it contains a NUL character"));
    EXPECT_TRUE(downloaded().empty());
}

// A missing content is not an empty one: it is refused before the file is touched, whereas an
// empty array is a valid save that empties the file.
TEST_F(files, save_file_without_content_writes_nothing) {
    write_file(downloads / "kept.txt", "old");
    EXPECT_EQ(f.fake->window("main").invoke("save_file", {{"fileName", "kept.txt"}}),
              fail("invalid args `content` for command `save_file`: missing required key content"));
    EXPECT_EQ(read_file(downloads / "kept.txt"), "old");
    EXPECT_EQ(downloaded(), std::vector<std::string>{"kept.txt"});
}

TEST_F(files, replaces_the_whole_file_and_never_marks_it_executable) {
    write_file(downloads / "a.sh", "a much longer old content");
    // The old file is executable, so a save that carried its mode over to the new content would be
    // caught.
    ASSERT_EQ(::chmod((downloads / "a.sh").c_str(), 0755), 0);
    EXPECT_EQ(save("a.sh", {101, 99, 104, 111}), ok((downloads / "a.sh").string()));
    EXPECT_EQ(read_file(downloads / "a.sh"), "echo") << "no tail of the old content";
    struct stat st {};
    ASSERT_EQ(::stat((downloads / "a.sh").c_str(), &st), 0);
    // The mask covers the execute bits of owner, group and others.
    EXPECT_EQ(st.st_mode & 0111, 0u);
    // Empty content empties the file.
    EXPECT_EQ(save("a.sh", json::array()), ok((downloads / "a.sh").string()));
    EXPECT_EQ(std::filesystem::file_size(downloads / "a.sh"), 0u);
    EXPECT_EQ(downloaded(), std::vector<std::string>{"a.sh"}) << "no temporary file stays behind";
}

// Covers the values a text path would damage: NUL, line ends, and 128 to 255, which are not valid
// UTF-8 on their own.
TEST_F(files, every_byte_value_arrives) {
    json content = json::array();
    std::string expected;
    for (int i = 0; i < 256; ++i) {
        content.push_back(i);
        expected += static_cast<char>(i);
    }
    ASSERT_EQ(save("bytes.bin", content).at("ok"), true);
    EXPECT_EQ(read_file(downloads / "bytes.bin"), expected);
}

TEST_F(files, a_missing_downloads_folder_is_an_unknown_path_and_not_created) {
    // The folder goes away after the launch, so it must be looked up at the time of the save and
    // not remembered from the start.
    std::filesystem::remove_all(downloads);
    EXPECT_EQ(save("notes.txt", {1}), fail("unknown path"));
    EXPECT_FALSE(std::filesystem::exists(downloads));
    // A file where the folder should be is no folder either.
    write_file(downloads, "not a folder");
    EXPECT_EQ(save("notes.txt", {1}), fail("unknown path"));
}

TEST_F(files, a_write_error_is_the_systems_text_and_the_old_file_stays) {
    // A folder under the wanted name cannot be replaced by a file. The listing afterwards shows
    // that the attempt left nothing beside it.
    std::filesystem::create_directory(downloads / "taken");
    EXPECT_EQ(save("taken", {1}), fail("Is a directory (os error 21)"));
    EXPECT_EQ(downloaded(), std::vector<std::string>{"taken"});

    // A write the system stops half way: the file size limit.
    write_file(downloads / "kept.txt", "old");
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the command can report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // Only the soft limit is lowered, so it can be raised again without privileges. Of the 9 bytes
    // at most 4 fit.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The reply is kept and checked only after the limit and the signal are restored, since both
    // apply to the whole process and would hit the test runner's own files too.
    const json too_large = save("kept.txt", json::array({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(too_large, fail("File too large (os error 27)"));
    EXPECT_EQ(read_file(downloads / "kept.txt"), "old");
    EXPECT_EQ(downloaded(), (std::vector<std::string>{"kept.txt", "taken"}));

    // A folder the user may not write into (root may write anywhere).
    if (::geteuid() == 0) return;
    // Without write permission no new file can be made in the folder, so the save fails even
    // though kept.txt itself exists. The mode is restored before the checks, so that the temporary
    // folder can be cleared away afterwards.
    ASSERT_EQ(::chmod(downloads.c_str(), 0555), 0);
    const json reply = save("kept.txt", {1});
    ASSERT_EQ(::chmod(downloads.c_str(), 0755), 0);
    EXPECT_EQ(reply, fail("Permission denied (os error 13)"));
    EXPECT_EQ(read_file(downloads / "kept.txt"), "old");
}

// Eight saves are in progress together, each with 64 KiB of its own letter, a to h. A file that
// mixed two of them would equal none of the contents.
TEST_F(files, overlapping_saves_of_one_name_never_mix) {
    auto main = f.fake->window("main");
    std::vector<std::shared_ptr<shell::fake::pending_reply>> replies;
    std::vector<std::string> contents;
    for (int i = 0; i < 8; ++i) {
        contents.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
        json bytes = json::array();
        for (char ch : contents.back()) bytes.push_back(static_cast<unsigned char>(ch));
        // Posts the raw message, with the window's bridge key, because invoke returns the reply
        // and the saves would then run one after another.
        replies.push_back(main.post(json{{"cmd", "save_file"},
                                         {"args", {{"fileName", "same.txt"}, {"content", bytes}}},
                                         {"key", main.state().options.bridge_key}}
                                        .dump()));
    }
    // Keeps the app running until all eight have answered; the reply texts are read only after
    // that.
    ASSERT_TRUE(f.fake->run_until(
        [&] { return std::all_of(replies.begin(), replies.end(), [](const auto& r) { return r->answered(); }); }));
    for (const auto& r : replies) EXPECT_EQ(json::parse(*r->json), ok((downloads / "same.txt").string()));
    // Which save wins is left open: any of the eight contents is right, as long as it is complete.
    const std::string final_content = read_file(downloads / "same.txt");
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end())
        << "the file holds one whole content";
    EXPECT_EQ(downloaded(), std::vector<std::string>{"same.txt"});
}

TEST(write_job, a_job_that_never_runs_answers_background_task_failed) {
    // The inner scope below destroys the job before the checks. Its destruction is what answers,
    // so a page is not left waiting for a reply that never comes.
    std::vector<shell::reply> replies;
    {
        auto job = zorvu::make_write_job("/nowhere/x", {1},
                                         shell::responder(
                                             nullptr, [&](shell::reply r) { replies.push_back(r); }, "save_file"));
        // Dropped, as a pool that shuts down drops its queued jobs.
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].error, "background task failed");
}

TEST(write_job, a_job_that_runs_answers_once) {
    temp_dir dir;
    std::vector<shell::reply> replies;
    {
        auto job = zorvu::make_write_job((dir / "x").string(), {1},
                                         shell::responder(
                                             nullptr, [&](shell::reply r) { replies.push_back(r); }, "save_file"));
        // The job is run and then destroyed at the end of the scope. A single reply shows that
        // destruction adds no failure after a success.
        job();
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ok);
    EXPECT_EQ(replies[0].value, (dir / "x").string());
}

// Anything but an absolute path to an existing regular file is refused before the desktop sees it.
// A missing file gives the system's text, while a folder, a device and a relative path have
// messages of their own that repeat the path.
TEST_F(files, open_file_opens_regular_files_only) {
    write_file(downloads / "zorvu-recv-1-photo.jpg", "jpg");
    EXPECT_EQ(open((downloads / "zorvu-recv-1-photo.jpg").string()), ok());
    EXPECT_EQ(f.fake->opened(),
              std::vector<std::string>{"open_path " + (downloads / "zorvu-recv-1-photo.jpg").string()});

    EXPECT_EQ(open((downloads / "missing.txt").string()), fail("No such file or directory (os error 2)"));
    EXPECT_EQ(open(downloads.string()), fail("not a regular file: " + downloads.string()));
    EXPECT_EQ(open("/dev/null"), fail("not a regular file: /dev/null"));
    EXPECT_EQ(open("photo.jpg"), fail("not an absolute path: photo.jpg"));
    EXPECT_EQ(f.fake->opened().size(), 1u) << "nothing else was handed to the desktop";

    // A symbolic link to a regular file is that file.
    std::filesystem::create_symlink(downloads / "zorvu-recv-1-photo.jpg", downloads / "link.jpg");
    EXPECT_EQ(open((downloads / "link.jpg").string()), ok());
}

TEST_F(files, open_file_reports_the_openers_error) {
    write_file(downloads / "a.txt", "a");
    // The opener's text must reach the page unchanged, without a prefix.
    f.fake->fail("open_path", "No application is registered as handling this file");
    EXPECT_EQ(open((downloads / "a.txt").string()), fail("No application is registered as handling this file"));
}

} // namespace
