// The fs plug-in's commands on a throwaway folder tree: the scope as the
// commands apply it (with `..` folded before the test and base folders),
// run-time additions from dialog picks, the disk operations, and whole
// files over the binary routes.
#include "temp_desktop.hpp"

#include <gtest/gtest.h>

#include "shell/plugins/fs/file_ops.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <random>
#include <thread>

namespace {

using json = nlohmann::json;
using shell::noresult;
using zorvu::testing::binary_route;
using zorvu::testing::error_of;
using zorvu::testing::file_bytes;
using zorvu::testing::mode_of;
using zorvu::testing::temp_desktop;
using zorvu::testing::text_of;
using zorvu::testing::value_of;

// Each test gets its own folder tree and an app on it, so files, picks and dialog answers do not
// carry over from one test to another.
class fs_test : public ::testing::Test {
protected:
    // Declared before the app that uses it, so it is destroyed after it. A test can also call
    // app() on it again to get a second run over the same files.
    temp_desktop desk;
    zorvu::testing::fake_app f = desk.app();

    // Runs one command of the plug-in in the named window and returns the whole reply. The caller
    // then picks value_of or error_of, depending on whether it expects success.
    json fs(const std::string& command, json args, const std::string& label = "send") {
        return f.fake->window(label).invoke("plugin:fs|" + command, args);
    }
};

// One row of the scope table. The paths are functions because the throwaway folder differs for
// each test and is known only when it runs; a lambda without captures converts to such a pointer.
struct reach_case {
    const char* name;
    std::string (*path)(const temp_desktop&);
    std::string (*refused_as)(const temp_desktop&); // null: allowed
};

// Joins the fixture to the rows, so each path is tried against a fresh app without any picks.
class fs_reach_test : public fs_test, public ::testing::WithParamInterface<reach_case> {};

// `exists` suits this because it answers false for a file that is not there instead of failing.
// The rows can name paths nobody created, and an error can only come from the scope.
TEST_P(fs_reach_test, holds_every_path_to_the_scope) {
    const auto& c = GetParam();
    const json reply = fs("exists", {{"path", c.path(desk)}});
    if (!c.refused_as) {
        // True and false are both fine here. What counts is that the command got as far as looking
        // at the disk.
        EXPECT_TRUE(value_of(reply).is_boolean()) << "allowed";
    } else {
        EXPECT_EQ(error_of(reply), "forbidden path: " + c.refused_as(desk));
    }
}

// Some rows differ in one point only. Downloads itself is allowed but the home folder itself is
// not, though paths below it are, and a hidden folder in it is refused again. In the `..` rows the
// expected path is the folded one: steps up beyond the root stay at the root, so a long enough row
// of them ends at /etc/passwd.
INSTANTIATE_TEST_SUITE_P(
    paths, fs_reach_test,
    ::testing::Values(
        reach_case{"home_deep", [](const temp_desktop& d) { return (d.home() / "a/b/c/notes.txt").string(); }, nullptr},
        reach_case{"downloads_deep", [](const temp_desktop& d) { return (d.downloads() / "x/y.pdf").string(); },
                   nullptr},
        reach_case{"temp_deep", [](const temp_desktop& d) { return (d.temp() / "zorvu/1/2.bin").string(); }, nullptr},
        reach_case{"downloads_itself", [](const temp_desktop& d) { return d.downloads().string(); }, nullptr},
        reach_case{"app_data_entry",
                   [](const temp_desktop& d) { return (d.app_data() / "zorvu-auth.store.json").string(); }, nullptr},
        reach_case{"dot_segments_inside", [](const temp_desktop& d) { return d.home().string() + "/x/./../y.txt"; },
                   nullptr},
        reach_case{"etc_passwd", [](const temp_desktop&) { return std::string("/etc/passwd"); },
                   [](const temp_desktop&) { return std::string("/etc/passwd"); }},
        reach_case{"dot_dot_out_of_home",
                   [](const temp_desktop& d) { return d.home().string() + "/../../../../../../../../etc/passwd"; },
                   [](const temp_desktop&) { return std::string("/etc/passwd"); }},
        reach_case{"dot_dot_out_of_downloads",
                   [](const temp_desktop& d) { return d.downloads().string() + "/../../outside/x"; },
                   [](const temp_desktop& d) { return (d.outside() / "x").string(); }},
        reach_case{"outside", [](const temp_desktop& d) { return (d.outside() / "x").string(); },
                   [](const temp_desktop& d) { return (d.outside() / "x").string(); }},
        reach_case{"hidden_in_home", [](const temp_desktop& d) { return (d.home() / ".ssh/id_ed25519").string(); },
                   [](const temp_desktop& d) { return (d.home() / ".ssh/id_ed25519").string(); }},
        reach_case{"home_itself", [](const temp_desktop& d) { return d.home().string(); },
                   [](const temp_desktop& d) { return d.home().string(); }},
        reach_case{"relative", [](const temp_desktop&) { return std::string("notes.txt"); },
                   [](const temp_desktop&) { return std::string("notes.txt"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The order matters: if `..` were folded before the base folder went in front, or the scope tested
// before the folding, the second path would be judged as something other than /etc/passwd.
TEST_F(fs_test, a_base_folder_is_put_in_front_and_dot_dot_folded_before_the_test) {
    value_of(fs("write_text_file", {{"path", "report.txt"}, {"data", "hello"}, {"options", {{"baseDir", "Download"}}}},
                "receive"));
    EXPECT_EQ(text_of(file_bytes(desk.downloads() / "report.txt")), "hello");
    // Nine steps up are more than the folders above Downloads, so the path folds to the root and
    // then goes down to /etc/passwd.
    EXPECT_EQ(error_of(fs("read_text_file",
                          {{"path", "../../../../../../../../../etc/passwd"}, {"options", {{"baseDir", "Download"}}}})),
              "forbidden path: /etc/passwd");
    // A bad argument gets its own message with the argument and the command in it, so a page's
    // author can tell it from a refusal by the scope.
    EXPECT_EQ(error_of(fs("exists", {{"path", "x"}, {"options", {{"baseDir", "Nowhere"}}}})),
              "invalid args `options` for command `plugin:fs|exists`: `baseDir` must name a base folder (\"Home\", "
              "\"Download\", \"AppData\", ...), found \"Nowhere\"");
    EXPECT_EQ(error_of(fs("exists", {{"path", 7}})),
              "invalid args `path` for command `plugin:fs|exists`: expected a string, found a number");
    // The length is given because a string built from the literal alone would end at the NUL. Nine
    // counts "/tmp/x" as six, the NUL as one and "/y" as two.
    EXPECT_EQ(error_of(fs("exists", {{"path", std::string("/tmp/x\0/y", 9)}})),
              "invalid args `path` for command `plugin:fs|exists`: a path cannot hold a NUL character");
}

// The same file is asked for before the pick, after it and in a second run. Only the middle one
// may succeed.
TEST_F(fs_test, a_dialog_pick_is_admitted_for_this_run_only) {
    const auto picked = desk.outside() / "picked.txt";
    zorvu::testing::write_file(picked, "from outside");
    zorvu::testing::write_file(desk.outside() / "other.txt", "not picked");
    // Checked before the pick, as otherwise the success further down could come from the fixed
    // scope.
    EXPECT_EQ(error_of(fs("read_text_file", {{"path", picked.string()}})), "forbidden path: " + picked.string());

    // The fake dialog returns this list at the next open, so it has to be set first.
    f.fake->answer_open_dialog(std::vector<std::string>{picked.string()});
    EXPECT_EQ(value_of(f.fake->window("send").invoke("plugin:dialog|open", {{"options", json::object()}})),
              picked.string());
    EXPECT_EQ(value_of(fs("read_text_file", {{"path", picked.string()}})), "from outside");
    // "from outside" is 12 bytes long. The default of -1 makes an answer without a size fail the
    // check.
    EXPECT_EQ(value_of(fs("stat", {{"path", picked.string()}})).value("size", -1), 12)
        << "the send window learns a picked file's size before it reads it";
    EXPECT_EQ(value_of(fs("read_text_file", {{"path", picked.string()}}, "receive")), "from outside")
        << "a pick counts for every window";
    // The neighbour in the same folder stays refused: picking a file admits that file, not the
    // folder around it.
    EXPECT_EQ(error_of(fs("read_text_file", {{"path", (desk.outside() / "other.txt").string()}})),
              "forbidden path: " + (desk.outside() / "other.txt").string());

    // The next run starts from the fixed patterns again.
    auto next = desk.app();
    // The second app works on the same disk while the first still runs, so the pick is not kept
    // anywhere the new one would find it.
    EXPECT_EQ(error_of(next.fake->window("send").invoke("plugin:fs|read_text_file", {{"path", picked.string()}})),
              "forbidden path: " + picked.string());
}

// Two folders of the same shape are picked, one without and one with `recursive`. The picks come
// from "settings" and the writes from "receive", so they also count across windows.
TEST_F(fs_test, a_folder_pick_admits_its_entries_and_below_only_when_recursive) {
    const auto flat = desk.outside() / "flat", tree = desk.outside() / "tree";
    std::filesystem::create_directories(flat / "sub");
    std::filesystem::create_directories(tree / "sub");
    // Each answer is set just before its own dialog, which keeps the two picks apart.
    f.fake->answer_open_dialog(std::vector<std::string>{flat.string()});
    value_of(f.fake->window("settings").invoke("plugin:dialog|open", {{"options", {{"directory", true}}}}));
    f.fake->answer_open_dialog(std::vector<std::string>{tree.string()});
    value_of(f.fake->window("settings")
                 .invoke("plugin:dialog|open", {{"options", {{"directory", true}, {"recursive", true}}}}));
    value_of(fs("write_text_file", {{"path", (flat / "a.txt").string()}, {"data", "1"}}, "receive"));
    // One level below the flat pick is already too far: flat/a.txt is admitted, flat/sub/b.txt is
    // not.
    EXPECT_EQ(error_of(fs("write_text_file", {{"path", (flat / "sub/b.txt").string()}, {"data", "1"}}, "receive")),
              "forbidden path: " + (flat / "sub/b.txt").string());
    value_of(fs("write_text_file", {{"path", (tree / "sub/b.txt").string()}, {"data", "1"}}, "receive"));
}

TEST_F(fs_test, the_save_dialog_admits_the_chosen_path) {
    // The file does not exist yet. A save dialog names a place to write, so the pick has to work
    // for a path with nothing at it.
    const auto chosen = desk.outside() / "saved.bin";
    f.fake->answer_save_dialog(chosen.string());
    EXPECT_EQ(value_of(f.fake->window("receive").invoke("plugin:dialog|save", {{"options", {{"title", "Save"}}}})),
              chosen.string());
    // Includes 0 and 255, which would not survive being handled as a C string or as UTF-8 text.
    const std::vector<std::uint8_t> bytes{0, 1, 2, 255};
    const auto r = f.fake->window("receive").request(binary_route("plugin:fs|write_file", {{"path", chosen.string()}}),
                                                     "POST", bytes);
    EXPECT_EQ(r.status, 200) << text_of(r.body);
    EXPECT_EQ(file_bytes(chosen), bytes);
}

// One long sequence in which each step uses the tree left by those before it, so steps cannot be
// moved or dropped on their own.
TEST_F(fs_test, the_disk_operations) {
    const std::string base = (desk.home() / "work").string();
    // The folder work does not exist either, so this makes three levels in one call.
    value_of(fs("mkdir", {{"path", base + "/a/b"}, {"options", {{"recursive", true}}}}));
    // Without `recursive` a folder that is already there is an error. Only part of the message is
    // compared here.
    EXPECT_NE(
        error_of(fs("mkdir", {{"path", base + "/a"}})).find("failed to create directory " + base + "/a: File exists"),
        std::string::npos);
    value_of(fs("write_text_file", {{"path", base + "/a/notes.txt"}, {"data", "één"}}));
    value_of(
        fs("write_text_file", {{"path", base + "/a/notes.txt"}, {"data", " twee"}, {"options", {{"append", true}}}}));
    EXPECT_EQ(value_of(fs("read_text_file", {{"path", base + "/a/notes.txt"}})), "één twee");
    // With `create` set to false a write needs an existing file; for a new name it has to fail
    // instead of making one.
    EXPECT_NE(error_of(fs("write_text_file",
                          {{"path", base + "/a/new.txt"}, {"data", "x"}, {"options", {{"create", false}}}}))
                  .find("No such file or directory"),
              std::string::npos);
    EXPECT_EQ(value_of(fs("exists", {{"path", base + "/a/notes.txt"}})), true);

    const json info = value_of(fs("stat", {{"path", base + "/a/notes.txt"}}));
    EXPECT_EQ(info["isFile"], true);
    EXPECT_EQ(info["isDirectory"], false);
    // The size counts bytes, not letters: in UTF-8 each é takes two, so the eight characters of
    // "één twee" make 10.
    EXPECT_EQ(info["size"], std::string("één twee").size());
    EXPECT_TRUE(info["mtime"].is_number());
    std::filesystem::create_symlink(base + "/a/notes.txt", base + "/a/link");
    // For the same link lstat describes the link and stat the file it points to, which lies in the
    // scope.
    EXPECT_EQ(value_of(fs("lstat", {{"path", base + "/a/link"}}))["isSymlink"], true);
    EXPECT_EQ(value_of(fs("stat", {{"path", base + "/a/link"}}))["isSymlink"], false);

    json entries = value_of(fs("read_dir", {{"path", base + "/a"}}));
    // The order of a listing is not fixed, so it is sorted before the comparison with a fixed
    // list.
    std::sort(entries.begin(), entries.end(), [](const json& x, const json& y) { return x["name"] < y["name"]; });
    // The link is neither a file nor a folder here: entries describe what lies in the folder and
    // do not follow it.
    EXPECT_EQ(entries, (json{{{"name", "b"}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}},
                             {{"name", "link"}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}},
                             {{"name", "notes.txt"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}}));

    // Only the new path gets a base folder, as the old one is absolute. moved.txt therefore lands
    // in Documents.
    value_of(fs(
        "rename",
        {{"oldPath", base + "/a/notes.txt"}, {"newPath", "moved.txt"}, {"options", {{"newPathBaseDir", "Document"}}}}));
    EXPECT_EQ(text_of(file_bytes(desk.home() / "Documents/moved.txt")), "één twee");
    // The source is allowed and the target is not, so the test shows that a rename checks the
    // target as well.
    EXPECT_EQ(error_of(fs("rename", {{"oldPath", (desk.home() / "Documents/moved.txt").string()},
                                     {"newPath", (desk.outside() / "x").string()}})),
              "forbidden path: " + (desk.outside() / "x").string());

    // Folder b and the link are still in it, so removal without `recursive` has to fail and leave
    // them for the next step.
    EXPECT_NE(error_of(fs("remove", {{"path", base + "/a"}})).find("Directory not empty"), std::string::npos);
    value_of(fs("remove", {{"path", base + "/a"}, {"options", {{"recursive", true}}}}));
    EXPECT_EQ(value_of(fs("exists", {{"path", base + "/a"}})), false);
    EXPECT_TRUE(std::filesystem::exists(desk.home() / "Documents/moved.txt")) << "the link was not followed";
}

TEST_F(fs_test, written_files_carry_no_execute_bits) {
    const auto p = desk.downloads() / "run-me.sh";
    zorvu::testing::write_file(p, "#!/bin/sh\n");
    // Gives the old file its execute bits, so the check below fails if a replacement simply takes
    // over the whole mode.
    std::filesystem::permissions(p, std::filesystem::perms(0755));
    value_of(fs("write_text_file", {{"path", p.string()}, {"data", "echo received\n"}}, "receive"));
    // 0111 covers the execute bits of owner, group and others, so none of the three may be left.
    EXPECT_EQ(mode_of(p) & 0111, 0u);
    const auto fresh = desk.downloads() / "fresh.bin";
    f.fake->window("receive").request(binary_route("plugin:fs|write_file", {{"path", fresh.string()}}), "POST",
                                      std::vector<std::uint8_t>{1, 2, 3});
    // A new file over the binary route has to meet the same rule as an old one replaced over the
    // command.
    EXPECT_EQ(mode_of(fresh) & 0111, 0u);
}

TEST_F(fs_test, a_large_file_goes_both_ways_as_raw_bytes_on_the_binary_routes) {
    // 50 MiB is a multiple of 8, so filling it in steps of 8 bytes ends exactly at the end and the
    // last copy does not run over.
    std::vector<std::uint8_t> bytes(50 * 1024 * 1024);
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const auto v = random();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    const auto path = desk.downloads() / "large.bin";
    const auto written = f.fake->window("receive").request(
        binary_route("plugin:fs|write_file", {{"path", path.string()}}), "POST", bytes);
    // The test stops here if the write failed, as reading back would only add a second, misleading
    // failure.
    ASSERT_EQ(written.status, 200) << text_of(written.body);
    EXPECT_EQ(text_of(written.body), "null");
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would try to print two vectors of 50 MiB when
    // they differ.
    EXPECT_TRUE(file_bytes(path) == bytes);

    const auto read = f.fake->window("send").request(binary_route("plugin:fs|read_file", {{"path", path.string()}}));
    ASSERT_EQ(read.status, 200) << text_of(read.body);
    EXPECT_EQ(read.content_type, "application/octet-stream");
    EXPECT_EQ(read.body.size(), bytes.size()) << "the bytes themselves: no JSON, no base64";
    EXPECT_TRUE(read.body == bytes);

    // Never as JSON numbers over the bridge.
    EXPECT_EQ(error_of(fs("read_file", {{"path", path.string()}})),
              "command plugin:fs|read_file answers only on the binary route /__zorvu_ipc__/plugin:fs|read_file");
    // The bytes are given as JSON numbers in the arguments, and the refusal tells the caller which
    // route to use instead.
    EXPECT_EQ(error_of(fs("write_file", {{"path", path.string()}, {"data", {1, 2, 3}}})),
              "command plugin:fs|write_file takes its bytes only as the body of a POST to the binary route "
              "/__zorvu_ipc__/plugin:fs|write_file");
}

// Declared ahead because the next test uses it; the definition stands further down.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// The body of a write as the byte channel hands it on: the web process's
// memory file itself. It is written as a body in memory would be.
TEST_F(fs_test, a_body_held_in_a_file_is_written_as_one_in_memory) {
    // Puts `content` in a memory file and announces `size` bytes. The two are separate so that a
    // body can promise more than it holds.
    auto body = [](const std::string& content, std::uint64_t size) {
        // Writing leaves the descriptor's position at the end of the content. The writes below
        // succeed only if the bytes are taken from the start of the file, whatever that position
        // is.
        shell::unique_fd fd(::memfd_create("body", MFD_CLOEXEC));
        (void)!::write(fd.get(), content.data(), content.size());
        // The body takes over the descriptor, so the lambda must not use it afterwards.
        return shell::binary_body::in_file(std::move(fd), size);
    };
    // A null `options` is left out of the request entirely instead of being sent as null.
    auto write = [&](const std::filesystem::path& p, json options, shell::binary_body b) {
        json args = {{"path", p.string()}};
        if (!options.is_null()) args["options"] = options;
        return f.fake->window("receive").request(binary_route("plugin:fs|write_file", args), "POST", std::move(b));
    };
    const auto p = desk.downloads() / "report.pdf";
    zorvu::testing::write_file(p, "old");
    // Taking the execute bits from 0750 leaves 0640, the mode checked after the replacement.
    std::filesystem::permissions(p, std::filesystem::perms(0750));

    auto replaced = write(p, nullptr, body("the new report", 14));
    ASSERT_EQ(replaced.status, 200) << text_of(replaced.body);
    EXPECT_EQ(text_of(file_bytes(p)), "the new report");
    EXPECT_EQ(mode_of(p), 0640u) << "the old file's mode, without its exec bits";

    // Appending needs the file as the first write left it, and the later checks need the joined
    // text this one leaves.
    auto appended = write(p, {{"append", true}}, body(", appended", 10));
    ASSERT_EQ(appended.status, 200) << text_of(appended.body);
    EXPECT_EQ(text_of(file_bytes(p)), "the new report, appended");

    // The file is there, so `createNew` has to refuse the body, and the text checked at the end
    // shows that "never" did not get in.
    auto refused = write(p, {{"createNew", true}}, body("never", 5));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(text_of(refused.body), "failed to write " + p.string() + ": File exists");

    // Announces 1000 bytes but holds 3. Running out early has to count as a read error and not as
    // a shorter file.
    auto cut_short = write(p, nullptr, body("cut", 1000));
    EXPECT_EQ(cut_short.status, 500);
    EXPECT_EQ(text_of(cut_short.body), "failed to write " + p.string() + ": Input/output error");
    EXPECT_EQ(text_of(file_bytes(p)), "the new report, appended") << "a failed write leaves the file as it was";
    EXPECT_EQ(names_in(desk.downloads()), std::vector<std::string>{"report.pdf"}) << "nothing half written beside it";
}

// For a transport that moves files (the byte channel), a read answers
// with the file itself, which the transport copies in the kernel; anything
// else is read into memory as for the scheme, with the same refusals.
TEST_F(fs_test, a_read_for_a_transport_that_moves_files_answers_with_the_file) {
    // Sends the request to the host directly, so that `file_answers` can be set and the response
    // looked at as it comes, with its file still in it.
    auto read = [&](const std::string& path, bool file_answers) {
        shell::scheme_request request{
            "GET", binary_route("plugin:fs|read_file", {{"path", path}}), std::nullopt, {}, file_answers};
        auto send = f.fake->window("send");
        request.headers.emplace_back("Zorvu-Bridge-Key", send.state().options.bridge_key);
        std::optional<shell::scheme_response> got;
        // The response may arrive later, so it is moved into `got` and the loop runs until it is
        // there.
        send.state().host->on_scheme_request(std::move(request), [&](shell::scheme_response r) { got = std::move(r); });
        EXPECT_TRUE(f.fake->run_until([&] { return got.has_value(); }));
        // Without an answer a response with status 0 is returned, so the status checks fail
        // instead of an empty optional being read.
        return got.value_or(shell::scheme_response{0, {}, {}, {}});
    };
    const auto plain = desk.downloads() / "photo.jpg";
    zorvu::testing::write_file(plain, "jpeg bytes");

    auto as_file = read(plain.string(), true);
    ASSERT_EQ(as_file.status, 200) << text_of(as_file.body);
    EXPECT_EQ(as_file.content_type, "application/octet-stream");
    EXPECT_TRUE(as_file.body.empty());
    // Stops the test if there is no file, since the next lines dereference it.
    ASSERT_TRUE(as_file.body_file && as_file.body_file->in_file());
    // The size is known without copying: "jpeg bytes" is 10 characters.
    EXPECT_EQ(as_file.body_file->size(), 10u);
    EXPECT_EQ(text_of(*as_file.body_file->copy_bytes()), "jpeg bytes");

    auto as_bytes = read(plain.string(), false);
    EXPECT_EQ(text_of(as_bytes.body), "jpeg bytes");
    EXPECT_FALSE(as_bytes.body_file) << "the scheme takes bytes in memory";

    // Not a plain file: read whole into memory, as the scheme's read would.
    const auto fifo = desk.downloads() / "pipe";
    // A pipe has no size to announce in advance, so it cannot be answered like the photo above.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for writing waits until someone opens it for reading. On this thread it would
    // block before the read is even sent.
    std::thread writer([&] { zorvu::testing::write_file(fifo, "through a pipe"); });
    auto piped = read(fifo.string(), true);
    // Joined once the read has its answer. A thread object destroyed while still joinable would
    // end the program.
    writer.join();
    EXPECT_EQ(text_of(piped.body), "through a pipe");
    EXPECT_FALSE(piped.body_file);

    // Asking for a file must not change the refusal: the same status and text as for a read into
    // memory, and no opened file with it.
    auto refused = read("/etc/passwd", true);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(text_of(refused.body), "forbidden path: /etc/passwd");
    EXPECT_FALSE(refused.body_file);
}

// Three kinds of failure with three statuses: 403 when the scope refuses, 500 when the disk
// operation fails and 400 when the arguments are malformed.
TEST_F(fs_test, the_binary_routes_answer_refusals_with_their_status) {
    const auto forbidden =
        f.fake->window("send").request(binary_route("plugin:fs|read_file", {{"path", "/etc/passwd"}}));
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(text_of(forbidden.body), "forbidden path: /etc/passwd");
    const auto missing = f.fake->window("send").request(
        binary_route("plugin:fs|read_file", {{"path", (desk.home() / "missing.bin").string()}}));
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(text_of(missing.body),
              "failed to read " + (desk.home() / "missing.bin").string() + ": No such file or directory");
    const auto bad = f.fake->window("send").request(binary_route("plugin:fs|read_file", {{"path", 1}}));
    EXPECT_EQ(bad.status, 400);
}

// While alive, files of this process cannot grow past `bytes`: a write
// beyond fails (EFBIG), as on a full disk.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // Going over the limit sends SIGXFSZ, which ends the process by default. Ignored, the
        // write returns EFBIG instead. This has to come before the limit is set.
        m_old_signal = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. Lowering the hard one as well could not be undone by an
        // ordinary process.
        const struct rlimit limit { bytes, m_old.rlim_max };
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undone in the reverse order, so the signal stays ignored for as long as the low limit holds.
    ~file_size_limit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_old_signal);
    }

private:
    // The limits from before, needed for the hard limit in the constructor and to put things back
    // in the destructor.
    struct rlimit m_old {};
    void (*m_old_signal)(int) = nullptr;
};

// The names in one folder, without those in its subfolders, sorted so that they can be compared
// with a fixed list.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(fs_file_ops, a_write_that_fails_halfway_leaves_the_file_it_was_to_replace) {
    temp_desktop desk;
    const auto p = desk.downloads() / "report.pdf";
    zorvu::testing::write_file(p, "the report saved last week");
    // Four times the limit set below, so the write gets through 16 KiB at most and then fails with
    // part of the data written.
    const std::vector<std::uint8_t> larger(64 * 1024, 'n');
    noresult written;
    {
        // The limit holds for the whole process, so it lasts only for this block; the checks and
        // the test's own output run without it.
        file_size_limit full_disk(16 * 1024);
        // The same path is given both as shown and as resolved, as no link is involved.
        written = shell::plugins::fs::write_bytes({p.string(), p.string()}, larger);
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.err().message, "failed to write " + p.string() + ": File too large");
    const std::string kept = text_of(file_bytes(p));
    // On a failure only the size is printed, not what may be thousands of characters.
    EXPECT_TRUE(kept == "the report saved last week") << kept.size() << " bytes of something else";
    EXPECT_EQ(names_in(desk.downloads()), std::vector<std::string>{"report.pdf"}) << "nothing half written beside it";
}

// Two cases that need different sources for the mode: an old file hands on its own, a new one gets
// the default under the umask.
TEST_F(fs_test, a_replaced_file_keeps_its_mode_and_a_new_one_takes_the_umask) {
    const auto kept = desk.downloads() / "shared.txt";
    zorvu::testing::write_file(kept, "old");
    std::filesystem::permissions(kept, std::filesystem::perms(0640));
    value_of(fs("write_text_file", {{"path", kept.string()}, {"data", "new"}}, "receive"));
    EXPECT_EQ(text_of(file_bytes(kept)), "new");
    // The usual umask of 022 would give 0644, so 0640 shows that the old file's mode was carried
    // over.
    EXPECT_EQ(mode_of(kept), 0640u);
    // Set to a known value so the result does not depend on who runs the test: 0666 without the
    // bits of 022 is 0644. The umask belongs to the whole process, so it is put back right after
    // the write.
    const mode_t old_mask = ::umask(022);
    value_of(fs("write_text_file", {{"path", (desk.downloads() / "fresh.txt").string()}, {"data", "x"}}, "receive"));
    ::umask(old_mask);
    EXPECT_EQ(mode_of(desk.downloads() / "fresh.txt"), 0644u);
}

// The same option is tried over the command and the binary route, on a taken name, a free name and
// a link, and last with a value of the wrong type.
TEST_F(fs_test, create_new_never_replaces_a_file) {
    const auto taken = desk.downloads() / "photo.jpg";
    zorvu::testing::write_file(taken, "the first photo");
    const json refused =
        fs("write_text_file", {{"path", taken.string()}, {"data", "another"}, {"options", {{"createNew", true}}}},
           "receive");
    EXPECT_EQ(error_of(refused), "failed to write " + taken.string() + ": File exists");
    EXPECT_EQ(text_of(file_bytes(taken)), "the first photo");
    // Over the binary route as well; a free name is written.
    const auto refused_bytes = f.fake->window("receive").request(
        binary_route("plugin:fs|write_file", {{"path", taken.string()}, {"options", {{"createNew", true}}}}), "POST",
        std::vector<std::uint8_t>{1, 2, 3});
    // The route reports the taken name as a failed disk operation, not as a refusal by the scope,
    // which would be 403.
    EXPECT_EQ(refused_bytes.status, 500);
    EXPECT_EQ(text_of(file_bytes(taken)), "the first photo");
    // The blank and the brackets also have to come through the route's address unchanged, as the
    // file is read back under this exact name.
    const auto free_name = desk.downloads() / "photo (1).jpg";
    const auto written = f.fake->window("receive").request(
        binary_route("plugin:fs|write_file", {{"path", free_name.string()}, {"options", {{"createNew", true}}}}),
        "POST", std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(written.status, 200) << text_of(written.body);
    EXPECT_EQ(file_bytes(free_name), (std::vector<std::uint8_t>{1, 2, 3}));
    // A link in the way counts as taken: never written through.
    std::filesystem::create_symlink(desk.outside() / "elsewhere", desk.downloads() / "link.jpg");
    // The link points to nothing, so a test that follows it would call the name free. The answer
    // is "File exists", while a write without `createNew` through such a link is refused as a
    // forbidden path.
    EXPECT_NE(
        error_of(
            fs("write_text_file",
               {{"path", (desk.downloads() / "link.jpg").string()}, {"data", "x"}, {"options", {{"createNew", true}}}},
               "receive"))
            .find("File exists"),
        std::string::npos);
    // Had the write gone through the link, this file would now exist outside the scope.
    EXPECT_FALSE(std::filesystem::exists(desk.outside() / "elsewhere"));
    // The number 1 is not taken as true. Guessing there could turn a caller's mistake into a
    // different kind of write.
    EXPECT_EQ(error_of(fs("write_text_file",
                          {{"path", free_name.string()}, {"data", "x"}, {"options", {{"createNew", 1}}}}, "receive")),
              "invalid args `options` for command `plugin:fs|write_text_file`: `createNew` must be a boolean, found a "
              "number");
}

// Tries one file against two limits a byte apart to fix the boundary: a file exactly as large as
// the limit is still read.
TEST(fs_file_ops, a_file_above_the_limit_is_refused_not_read) {
    temp_desktop desk;
    const auto p = desk.home() / "big.bin";
    zorvu::testing::write_file(p, std::string(4096, 'x'));
    // The file has 4096 bytes, one more than allowed. The message gives the limit, not the size of
    // the file.
    auto refused = shell::plugins::fs::read_whole({p.string(), p.string()}, 4095);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.err().message,
              "failed to read " + p.string() + ": the file is larger than 4095 bytes, too large to read whole");
    // The same file with the limit equal to its size, which has to come back whole.
    auto read = shell::plugins::fs::read_whole({p.string(), p.string()}, 4096);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 4096u);
}

} // namespace
