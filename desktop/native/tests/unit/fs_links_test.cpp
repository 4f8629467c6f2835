// The fs plug-in and symbolic links: a link leads a page nowhere the
// scope does not reach (reads, the binary routes, listings, writes,
// appends, saves), a link inside pointing inside works as the file it
// points to, folders of the scope that are themselves links (a Downloads
// folder on another disk, a home folder that is a link) work as before,
// and a link put in the way after the test is not followed.
#include "temp_desktop.hpp"

#include <gtest/gtest.h>

#include "shell/plugins/fs/file_ops.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using zorvu::testing::binary_route;
using zorvu::testing::error_of;
using zorvu::testing::file_text;
using zorvu::testing::temp_desktop;
using zorvu::testing::text_of;
using zorvu::testing::value_of;
using zorvu::testing::write_file;
namespace stdfs = std::filesystem;

// Every file and link below `folder` with what it holds or points to, to
// tell that nothing there changed.
std::string tree_of(const stdfs::path& folder) {
    // Recursive iteration does not descend into linked folders by default, so a link shows up as
    // one line and the tree behind it stays out of the text.
    std::vector<std::string> lines;
    for (const auto& e : stdfs::recursive_directory_iterator(folder)) {
        const std::string name = stdfs::relative(e.path(), folder).string();
        // The link test has to come first: is_directory follows links, so a link to a folder would
        // be listed as a folder, and a link to a file would be read as that file.
        if (e.is_symlink()) lines.push_back(name + " -> " + stdfs::read_symlink(e.path()).string());
        else if (e.is_directory()) lines.push_back(name + "/");
        else lines.push_back(name + ": " + file_text(e.path()));
    }
    // Directory iteration has no fixed order. Without the sort, two calls on an unchanged folder
    // could give different texts.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// What a page gets from one operation: whether it succeeded, and the value
// (or the error text) as a short text.
struct outcome {
    // False by default, so an outcome left empty counts as a failed operation.
    bool ok = false;
    std::string text;
};

// The operations a page has on a path, as the pages call them.
outcome run_op(zorvu::testing::fake_app& f, const std::string& op, const std::string& path) {
    // Every operation is sent from the "receive" window, whichever window a test used to make a
    // pick.
    auto window = f.fake->window("receive");
    // Turns a command reply into an outcome. A reply without "ok" counts as a failure, and `show`
    // sees the value only after a success.
    auto reply = [](const json& r, const std::function<std::string(const json&)>& show) {
        if (!r.value("ok", false)) return outcome{false, r.value("error", std::string())};
        return outcome{true, show(r["value"])};
    };
    // A string is taken as it is, without JSON quotes; anything else is dumped. A command that
    // returns nothing therefore gives the text "null", which the write rows expect.
    auto plain = [](const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    auto route = [](const shell::scheme_response& r) {
        std::vector<std::uint8_t> bytes = r.body;
        // The answer may hold its bytes in a file instead of in `body`. If copying them out fails,
        // the text is empty, so a comparison fails instead of the test reading a result that is
        // not there.
        if (r.body_file) {
            auto copied = r.body_file->copy_bytes();
            bytes = copied ? *copied : std::vector<std::uint8_t>{};
        }
        // Only status 200 counts as success. For a refusal the body is the error text, so the
        // binary routes can be checked against the same "forbidden path: ..." text as the
        // commands.
        return outcome{r.status == 200, text_of(bytes)};
    };
    // The same five characters the text write sends, so both kinds of write leave "saved" behind.
    const std::vector<std::uint8_t> saved{'s', 'a', 'v', 'e', 'd'};
    if (op == "read_text") return reply(window.invoke("plugin:fs|read_text_file", {{"path", path}}), plain);
    if (op == "read_route") return route(window.request(binary_route("plugin:fs|read_file", {{"path", path}})));
    if (op == "read_route_file") {
        // As the byte channel asks: the answer may be the opened file.
        shell::scheme_request request{
            "GET", binary_route("plugin:fs|read_file", {{"path", path}}), std::nullopt, {}, true};
        // This request goes to the host directly instead of through window.request, so the
        // window's bridge key is added by hand.
        request.headers.emplace_back("Zorvu-Bridge-Key", window.state().options.bridge_key);
        // Filled by the callback, which holds a reference to this local variable. The wait below
        // lets the answer arrive before the function returns.
        std::optional<shell::scheme_response> got;
        window.state().host->on_scheme_request(std::move(request),
                                               [&](shell::scheme_response r) { got = std::move(r); });
        EXPECT_TRUE(f.fake->run_until([&] { return got.has_value(); }));
        // Without an answer the check above has already failed the test; the empty outcome only
        // keeps the optional from being read.
        return got ? route(*got) : outcome{};
    }
    if (op == "write_route")
        return route(window.request(binary_route("plugin:fs|write_file", {{"path", path}}), "POST", saved));
    // Both names send the same command and differ only in the `append` flag, which is sent as
    // false for a plain write.
    if (op == "write" || op == "append")
        return reply(window.invoke("plugin:fs|write_text_file",
                                   {{"path", path}, {"data", "saved"}, {"options", {{"append", op == "append"}}}}),
                     plain);
    // Recursive, so that a path such as dir_out/sub/deeper, with two folders still to make, is a
    // fair request and can only fail for where it leads.
    if (op == "mkdir")
        return reply(window.invoke("plugin:fs|mkdir", {{"path", path}, {"options", {{"recursive", true}}}}), plain);
    if (op == "remove") return reply(window.invoke("plugin:fs|remove", {{"path", path}}), plain);
    if (op == "exists") return reply(window.invoke("plugin:fs|exists", {{"path", path}}), plain);
    // The two commands share one short form, so a row can tell them apart by the answer: for
    // file_in, which points to the six bytes "inside", stat gives "file of 6 bytes".
    if (op == "stat" || op == "lstat")
        return reply(window.invoke("plugin:fs|" + op, {{"path", path}}), [](const json& v) {
            if (v["isSymlink"] == true) return std::string("link");
            if (v["isDirectory"] == true) return std::string("folder");
            return "file of " + v["size"].dump() + " bytes";
        });
    if (op == "read_dir")
        return reply(window.invoke("plugin:fs|read_dir", {{"path", path}}), [](const json& v) {
            // Each entry becomes its name with a mark, "@" for a link and "/" for a folder, while
            // a plain file has none. The names are sorted, since the listing's order is not relied
            // on.
            std::vector<std::string> names;
            for (const auto& e : v)
                names.push_back(e["name"].get<std::string>() + (e["isSymlink"] == true     ? "@"
                                                                : e["isDirectory"] == true ? "/"
                                                                                           : ""));
            std::sort(names.begin(), names.end());
            // A space goes in front of each name but the first, so two entries give "dir_out@
            // real.txt" and an empty folder gives an empty text.
            std::string out;
            for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
            return out;
        });
    // A mistyped operation in a table has to fail the test by itself. Otherwise the empty outcome
    // could pass for a refusal.
    ADD_FAILURE() << "no operation " << op;
    return {};
}

// Links someone planted in Downloads: to a secret file and to a folder
// outside the scope, to a file beside them, one that points nowhere
// outside, and a relative one that climbs out.
class fs_links_test : public ::testing::Test {
protected:
    // Declared before the app, which is built from it. Members are destroyed in reverse order, so
    // the app is gone before this object is.
    temp_desktop desk;
    zorvu::testing::fake_app f = desk.app();

    // Runs after the app member is constructed, so the links appear under an app that already
    // exists. It also runs anew for each test and each table row, so a row that removes or
    // overwrites something does not disturb the next one.
    void SetUp() override {
        write_file(desk.outside() / "secret.txt", "secret");
        stdfs::create_directories(desk.outside() / "folder");
        write_file(desk.outside() / "folder/inner.txt", "inner");
        write_file(desk.downloads() / "real.txt", "inside");
        write_file(desk.downloads() / "twin.txt", "twin inside");
        stdfs::create_symlink(desk.outside() / "secret.txt", desk.downloads() / "file_out");
        stdfs::create_symlink(desk.outside() / "folder", desk.downloads() / "dir_out");
        // A relative target is read from the folder the link lies in, so this one leads to
        // Downloads/real.txt.
        stdfs::create_symlink("real.txt", desk.downloads() / "file_in");
        // A link may be created before its target exists. Writing through this one would create
        // missing.txt outside, which the tree comparison would show as a new line.
        stdfs::create_symlink(desk.outside() / "missing.txt", desk.downloads() / "dangling_out");
        // Two steps up from Downloads lead to the folder that holds `outside`, so the link leaves
        // the scope without an absolute path in it.
        stdfs::create_symlink("../../outside/secret.txt", desk.downloads() / "climbs_out");
    }
};

// One row: an operation of run_op, the path it gets and what has to come back. `answer` also says
// whether success is expected, so a success without a value is written as the text "null", not as
// a null pointer.
struct link_case {
    const char* name;
    const char* op;
    const char* path;       // below Downloads ("" for the folder itself)
    const char* answer;     // null: refused with "forbidden path: <path>"
    const char* real_after; // what Downloads/real.txt holds after ("inside" when null)
};

// Joins the planted links to the rows below. Each row gets its own folders, app and links.
class fs_link_reach_test : public fs_links_test, public ::testing::WithParamInterface<link_case> {};

// Runs one operation and then checks its answer, the tree outside, the content of real.txt and the
// link file_in. The last three are checked after refusals as well, since an operation could report
// an error and still have changed the disk.
TEST_P(fs_link_reach_test, a_link_reaches_only_what_the_scope_reaches) {
    const auto& c = GetParam();
    const std::string outside_before = tree_of(desk.outside());
    const std::string rel = c.path;
    // The empty path has to give Downloads without a slash at the end, as that is how a page names
    // the folder itself.
    const std::string path = desk.downloads().string() + (rel.empty() ? "" : "/" + rel);

    const outcome got = run_op(f, c.op, path);
    if (c.answer) {
        EXPECT_TRUE(got.ok) << got.text;
        EXPECT_EQ(got.text, c.answer);
    } else {
        EXPECT_FALSE(got.ok) << got.text;
        // The refusal names the path as the page asked for it, only folded. For file_out it ends
        // in Downloads/file_out and does not reveal where the link leads.
        EXPECT_EQ(got.text, "forbidden path: " + shell::normalize_path(path));
    }
    EXPECT_EQ(tree_of(desk.outside()), outside_before) << "nothing outside the scope changed";
    // real.txt is the target of file_in, so this shows whether a write through the link reached
    // it: "saved" after a replacement, "insidesaved" after an append.
    EXPECT_EQ(file_text(desk.downloads() / "real.txt"), c.real_after ? c.real_after : "inside");
    // is_symlink looks at the entry itself. A save that put a new file under the name file_in
    // would give the right text when read back, but would fail here.
    EXPECT_TRUE(stdfs::is_symlink(desk.downloads() / "file_in")) << "a save through a link keeps the link";
}

// The rows come in groups: refused, followed inside the scope, `..`, and the link as an entry. For
// `..`, dir_out/../twin.txt folds to Downloads/twin.txt; following dir_out first would end beside
// outside/folder, where there is no twin.txt. The function at the end turns each row's name into
// the test's name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    planted, fs_link_reach_test,
    ::testing::Values(
        // Out of the scope through a link: refused, whatever the way.
        link_case{"read_text_file_of_a_link_to_a_file_outside", "read_text", "file_out", nullptr, nullptr},
        link_case{"binary_read_of_a_link_to_a_file_outside", "read_route", "file_out", nullptr, nullptr},
        link_case{"binary_read_answered_with_a_file", "read_route_file", "file_out", nullptr, nullptr},
        link_case{"read_of_a_file_in_a_linked_folder", "read_text", "dir_out/inner.txt", nullptr, nullptr},
        link_case{"read_dir_of_a_linked_folder", "read_dir", "dir_out", nullptr, nullptr},
        link_case{"stat_of_a_link_to_a_file_outside", "stat", "file_out", nullptr, nullptr},
        link_case{"exists_of_a_link_to_a_file_outside", "exists", "file_out", nullptr, nullptr},
        link_case{"append_through_a_link", "append", "file_out", nullptr, nullptr},
        link_case{"save_over_a_link", "write", "file_out", nullptr, nullptr},
        link_case{"write_into_a_linked_folder", "write", "dir_out/new.txt", nullptr, nullptr},
        link_case{"binary_write_into_a_linked_folder", "write_route", "dir_out/new.bin", nullptr, nullptr},
        link_case{"mkdir_in_a_linked_folder", "mkdir", "dir_out/sub/deeper", nullptr, nullptr},
        link_case{"write_through_a_dangling_link", "write", "dangling_out", nullptr, nullptr},
        link_case{"read_through_a_relative_link_that_climbs_out", "read_text", "climbs_out", nullptr, nullptr},
        // Inside the scope through a link: as the file it points to.
        link_case{"read_text_file_of_a_link_inside", "read_text", "file_in", "inside", nullptr},
        link_case{"binary_read_of_a_link_inside", "read_route_file", "file_in", "inside", nullptr},
        link_case{"stat_of_a_link_inside", "stat", "file_in", "file of 6 bytes", nullptr},
        link_case{"save_over_a_link_inside_replaces_what_it_points_to", "write", "file_in", "null", "saved"},
        link_case{"append_through_a_link_inside", "append", "file_in", "null", "insidesaved"},
        link_case{"binary_write_through_a_link_inside", "write_route", "file_in", "null", "saved"},
        // `..` is folded as written, never after following a link.
        link_case{"dot_dot_after_a_link", "read_text", "dir_out/../twin.txt", "twin inside", nullptr},
        // The link itself, not what it points to.
        link_case{"lstat_of_a_link_outside", "lstat", "file_out", "link", nullptr},
        link_case{"remove_of_a_link_outside", "remove", "file_out", "null", nullptr},
        link_case{"read_dir_lists_links_as_links", "read_dir", "",
                  "climbs_out@ dangling_out@ dir_out@ file_in@ file_out@ real.txt twin.txt", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Both ends of the link are in the scope, the link on the Desktop and the folder in Downloads.
// Listing, reading and writing through it have to work, including for b.txt, which does not exist
// until it is written.
TEST_F(fs_links_test, a_link_inside_to_a_folder_inside_is_that_folder) {
    stdfs::create_directories(desk.downloads() / "photos");
    write_file(desk.downloads() / "photos/a.jpg", "jpeg");
    stdfs::create_symlink(desk.downloads() / "photos", desk.home() / "Desktop/photos");
    const std::string through = (desk.home() / "Desktop/photos").string();
    EXPECT_EQ(run_op(f, "read_dir", through).text, "a.jpg");
    EXPECT_EQ(run_op(f, "read_text", through + "/a.jpg").text, "jpeg");
    EXPECT_TRUE(run_op(f, "write", through + "/b.txt").ok);
    // Read at the folder's own path, not through the link, to show where the new file really lies.
    EXPECT_EQ(file_text(desk.downloads() / "photos/b.txt"), "saved");
}

// A link put in the way after the scope tested the path, before the file
// is opened: the walk to it follows no link, so the operation fails and
// nothing outside is read or written.
struct swap_case {
    // Becomes the test's name, under the same limits as in the table above.
    const char* name;
    // Picks the file operation in the test's chain of comparisons. A name missing there would run
    // nothing and leave "(succeeded)" to fail the comparison.
    const char* op;
    const char* path;  // below Downloads, where sub/file.txt was tested
    bool folder;       // the folder sub is swapped for a link, else sub/file.txt
    // Holds one "@" where the path goes, since the throwaway folder is known only when the test
    // runs.
    const char* error; // after "failed to "
};

// There is no app here. The file operations are called directly, which lets the test change the
// disk between resolving a path and using it; a command does both in one call.
class fs_swapped_link_test : public ::testing::TestWithParam<swap_case> {
protected:
    temp_desktop desk;
};

// The order is the point: resolve the path, swap in the link, then run the operation with the path
// resolved earlier. Resolving after the swap would only test an ordinary link to the outside.
TEST_P(fs_swapped_link_test, is_not_followed) {
    namespace fs = shell::plugins::fs;
    const auto& c = GetParam();
    const auto sub = desk.downloads() / "sub";
    stdfs::create_directories(sub);
    write_file(sub / "file.txt", "inside");
    stdfs::create_directories(desk.outside() / "folder");
    write_file(desk.outside() / "folder/file.txt", "secret");
    const std::string shown = (desk.downloads() / c.path).string();
    // Holds the path as the page gave it and the path with its links resolved. Both are fixed
    // here, while sub and file.txt are still what they seem.
    const shell::disk_path tested{shown, shell::resolve_links(shown)};
    // The start of the path may itself lie behind a link on some systems, so Downloads is compared
    // in canonical form. If the path did not resolve to the plain file, the swap below would prove
    // nothing, so the test stops.
    ASSERT_EQ(tested.real, stdfs::canonical(desk.downloads()).string() + "/" + c.path);

    // The folder outside has a file.txt too, so after either swap the old path leads to a real
    // file with "secret" in it. An operation that followed the link would find what it needs and
    // succeed.
    if (c.folder) {
        // Moved aside, as the link needs the name and the folder is not empty.
        stdfs::rename(sub, desk.downloads() / "sub.moved");
        stdfs::create_directory_symlink(desk.outside() / "folder", sub);
    } else {
        stdfs::remove(sub / "file.txt");
        stdfs::create_symlink(desk.outside() / "folder/file.txt", sub / "file.txt");
    }
    // Taken after the swap and just before the operation, so any difference later comes from the
    // operation.
    const std::string outside_before = tree_of(desk.outside());
    const std::vector<std::uint8_t> bytes{'s', 'a', 'v', 'e', 'd'};
    // Stays in place when an operation returns no error, so a followed link shows up as a readable
    // mismatch below.
    std::string failed = "(succeeded)";
    // Generic, because the operations return different result types. All it needs is that a result
    // tests false on failure and then has an error with a message.
    auto take = [&](const auto& done) {
        if (!done) failed = done.err().message;
    };
    const std::string op = c.op;
    // `open` gives back an opened file and `read` its bytes, yet both report failures with the
    // verb "read", as the table shows.
    if (op == "read") take(fs::read_whole(tested));
    else if (op == "open") take(fs::open_whole(tested));
    else if (op == "save") take(fs::write_bytes(tested, bytes));
    else if (op == "append") take(fs::write_bytes(tested, bytes, {.append = true}));
    else if (op == "list") take(fs::list_directory(tested));
    else if (op == "stat") take(fs::file_info(tested));
    else if (op == "mkdir") take(fs::make_directory(tested, true));
    else if (op == "remove") take(fs::remove_path(tested, true));
    // Puts the path in place of "@": "read @: Not a directory" becomes "failed to read <path>: Not
    // a directory". The expected path is the one the page gave, not the resolved one. A row
    // without "@" would make replace throw.
    EXPECT_EQ(failed, "failed to " + std::string(c.error).replace(std::string(c.error).find('@'), 1, shown));
    EXPECT_EQ(tree_of(desk.outside()), outside_before);
}

// The system's text tells where the link stood. In place of the file it is the text of ELOOP, "Too
// many levels of symbolic links"; in place of a folder, whether on the way or the listed one
// itself, it is the text of ENOTDIR, "Not a directory".
INSTANTIATE_TEST_SUITE_P(
    swapped, fs_swapped_link_test,
    ::testing::Values(
        swap_case{"read_of_a_file", "read", "sub/file.txt", false, "read @: Too many levels of symbolic links"},
        swap_case{"read_in_a_folder", "read", "sub/file.txt", true, "read @: Not a directory"},
        swap_case{"file_answer_of_a_file", "open", "sub/file.txt", false, "read @: Too many levels of symbolic links"},
        swap_case{"save_over_a_file", "save", "sub/file.txt", false, "write @: Too many levels of symbolic links"},
        swap_case{"save_in_a_folder", "save", "sub/file.txt", true, "write @: Not a directory"},
        swap_case{"append_to_a_file", "append", "sub/file.txt", false, "write @: Too many levels of symbolic links"},
        swap_case{"list_of_a_folder", "list", "sub", true, "read directory @: Not a directory"},
        swap_case{"stat_in_a_folder", "stat", "sub/file.txt", true, "stat @: Not a directory"},
        swap_case{"mkdir_in_a_folder", "mkdir", "sub/new/deeper", true, "create directory @: Not a directory"},
        swap_case{"remove_in_a_folder", "remove", "sub/file.txt", true, "remove @: Not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pick admits the file the picked path was when it was picked: put a
// link in its place afterwards and the link leads nowhere new.
TEST_F(fs_links_test, a_pick_admits_what_was_picked_not_where_its_path_leads_later) {
    // The file the shortcut points to. The dialog answers with the shortcut, so the picked path is
    // itself a link at the time of the pick.
    const auto picked = desk.outside() / "report.pdf";
    write_file(picked, "report");
    stdfs::create_symlink("report.pdf", desk.outside() / "shortcut.pdf");
    // The answer is set before the dialog is opened, as the fake dialog has no user to wait for.
    f.fake->answer_open_dialog(std::vector<std::string>{(desk.outside() / "shortcut.pdf").string()});
    value_of(f.fake->window("send").invoke("plugin:dialog|open", {{"options", json::object()}}));
    // Sent from "receive" although "send" opened the dialog, so this also shows that the pick is
    // not tied to one window.
    EXPECT_EQ(run_op(f, "read_text", (desk.outside() / "shortcut.pdf").string()).text, "report");
    EXPECT_EQ(run_op(f, "read_text", picked.string()).text, "report") << "the same file by its own name";

    // A hidden folder in the home folder is outside the scope, so only the earlier pick could open
    // a way to this file.
    stdfs::create_directories(desk.home() / ".ssh");
    write_file(desk.home() / ".ssh/id_ed25519", "private key");
    stdfs::remove(picked);
    // From here both names lead to the key: report.pdf directly, and shortcut.pdf by way of
    // report.pdf. Neither may be read, although both could be a moment ago.
    stdfs::create_symlink(desk.home() / ".ssh/id_ed25519", picked);
    for (const auto& p : {picked, desk.outside() / "shortcut.pdf"})
        EXPECT_EQ(run_op(f, "read_text", p.string()).text, "forbidden path: " + p.string());
}

// A folder of the scope that is itself a link: the Downloads folder on
// another disk, or the whole home folder a link to where it lies.
struct root_case {
    const char* name;
    // True puts the whole home folder behind a link, false only Downloads.
    bool home_is_link;
};

// Holds only the folders. The app is made in the test, after the links are in place and the folder
// paths are changed.
class fs_linked_root_test : public ::testing::TestWithParam<root_case> {
protected:
    temp_desktop desk;
};

TEST_P(fs_linked_root_test, saves_and_opens_as_before) {
    const auto& c = GetParam();
    shell::user_folders folders = desk.folders();
    // Where Downloads really lies. The checks on disk use this path, so they do not depend on the
    // link under test.
    stdfs::path downloads_on_disk = desk.downloads();
    if (c.home_is_link) {
        // The link gets a name of its own beside the other folders, and the real home folder stays
        // where it is.
        const stdfs::path linked = desk.root() / "linked-home";
        stdfs::create_directory_symlink(desk.home(), linked);
        // Swaps the home part at the front of each path, so <home>/Downloads becomes
        // <root>/linked-home/Downloads. The replacement goes by length alone, so every folder
        // listed here has to start with the home folder's path.
        for (std::string* folder : {&folders.home, &folders.download, &folders.desktop, &folders.document,
                                    &folders.picture, &folders.config_home, &folders.data_home, &folders.cache_home})
            folder->replace(0, desk.home().string().size(), linked.string());
    } else {
        downloads_on_disk = desk.root() / "disk/Downloads";
        stdfs::create_directories(downloads_on_disk);
        // This remove deletes a folder only when it is empty, which Downloads still is here. The
        // name has to be free before the link can take it.
        stdfs::remove(desk.downloads());
        stdfs::create_directory_symlink(downloads_on_disk, desk.downloads());
    }
    // Built by hand instead of with desk.app(), because the changed paths are only in this local
    // copy. The function keeps its own copy of them.
    auto f = zorvu::testing::make_fake_app(
        {.prepare_platform = [folders](shell::fake::platform& p) { p.set_folders(folders); }});
    auto receive = f.fake->window("receive");
    const std::string dl = folders.download;

    // Three writes to one file by different ways: a base folder creates it with "first", the full
    // path replaces that with "second", and an append leaves "second, more".
    value_of(receive.invoke("plugin:fs|write_text_file",
                            {{"path", "report.txt"}, {"data", "first"}, {"options", {{"baseDir", "Download"}}}}));
    value_of(receive.invoke("plugin:fs|write_text_file", {{"path", dl + "/report.txt"}, {"data", "second"}}));
    value_of(receive.invoke("plugin:fs|write_text_file",
                            {{"path", dl + "/report.txt"}, {"data", ", more"}, {"options", {{"append", true}}}}));
    // Read on the real disk first and then through the plug-in, so the write and the read are each
    // checked on their own.
    EXPECT_EQ(file_text(downloads_on_disk / "report.txt"), "second, more");
    EXPECT_EQ(value_of(receive.invoke("plugin:fs|read_text_file", {{"path", dl + "/report.txt"}})), "second, more");

    // `createNew` on a free name has to work behind a linked folder too: the link at the root must
    // not be taken for a file in the way.
    const auto written = receive.request(
        binary_route("plugin:fs|write_file", {{"path", dl + "/photo.jpg"}, {"options", {{"createNew", true}}}}), "POST",
        std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(written.status, 200) << text_of(written.body);
    const auto read = receive.request(binary_route("plugin:fs|read_file", {{"path", dl + "/photo.jpg"}}));
    EXPECT_EQ(read.body, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(value_of(receive.invoke("plugin:fs|exists", {{"path", dl + "/photo.jpg"}})), true);
    // stat on the linked folder describes what it points to. An answer about the link itself would
    // have isDirectory false.
    EXPECT_EQ(value_of(receive.invoke("plugin:fs|stat", {{"path", dl}}))["isDirectory"], true);
    // The two entries are report.txt and photo.jpg, so no temporary file from the writes was left
    // behind.
    EXPECT_EQ(value_of(receive.invoke("plugin:fs|read_dir", {{"path", dl}})).size(), 2u);

    // Makes two levels at once, moves the photo into the deeper one and then removes the tree from
    // the top. Each step needs what the one before it left.
    value_of(receive.invoke("plugin:fs|mkdir", {{"path", dl + "/a/b"}, {"options", {{"recursive", true}}}}));
    value_of(receive.invoke("plugin:fs|rename", {{"oldPath", dl + "/photo.jpg"}, {"newPath", dl + "/a/b/photo.jpg"}}));
    EXPECT_TRUE(stdfs::exists(downloads_on_disk / "a/b/photo.jpg"));
    value_of(receive.invoke("plugin:fs|remove", {{"path", dl + "/a"}, {"options", {{"recursive", true}}}}));
    EXPECT_FALSE(stdfs::exists(downloads_on_disk / "a"));

    // The home folder's own files, reached through the linked home.
    value_of(receive.invoke("plugin:fs|write_text_file",
                            {{"path", "notes.txt"}, {"data", "home"}, {"options", {{"baseDir", "Document"}}}}));
    // Read at the real home path. With the linked home this shows that the file passed through the
    // link; with only Downloads linked it is an ordinary write.
    EXPECT_EQ(file_text(desk.home() / "Documents/notes.txt"), "home");
    // Still nothing outside.
    EXPECT_EQ(error_of(receive.invoke("plugin:fs|read_text_file", {{"path", folders.home + "/../outside/x"}})),
              "forbidden path: " + shell::normalize_path(folders.home + "/../outside/x"));
}

// The same steps run for both layouts, so either kind of linked folder has to give the same
// results.
INSTANTIATE_TEST_SUITE_P(layouts, fs_linked_root_test,
                         ::testing::Values(root_case{"downloads_on_another_disk", false},
                                           root_case{"home_a_link", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
