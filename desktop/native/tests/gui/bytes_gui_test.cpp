// The byte channel of the binary routes in a real web view: the program's
// web process extension lies beside this executable (as beside the
// program), with a test extension that sends the program messages of the
// channel's name that the program's own never would. The program's set-up,
// on a page made for the tests that reports through the bridge.
#include "shell/core/app.hpp"
#include "shell/platform/gtk/byte_channel.hpp"
#include "shell/plugins/http/http_plugin.hpp"

#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/fixture_program.hpp"
#include "support/ipc_route.hpp"
#include "support/route_refusals.hpp"
#include "support/tls_server.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

// Launches one program with a real web view for the whole run and checks its byte channel from
// both ends: what the page reports, and what the disk, the clipboard and a local TLS server ended
// up with. A check travels as a "fixture-check" event to a window's page, and its result comes
// back as a named report that the test waits for. The program, its home folder and the reports by
// window label live in g_world, which the tests share, so files and window states carry over from
// one test to the next. The environment must have filled g_world before a test or helper touches
// it.
extern const shell::asset_table_data zorvu_bytes_fixture_assets;

namespace {

using json = nlohmann::json;
using zorvu::testing::pump_until;

using world = zorvu::testing::fixture_program;
world* g_world = nullptr;

const json& wait_for_report(const std::string& key, const std::string& label = "main") {
    return zorvu::testing::wait_for_report(*g_world, label, key);
}

// Asks the page of window `label` (main by default) to run a check; its
// result comes as the report `key`.
const json& run_check(const std::string& key, json check, const std::string& label = "main") {
    // Erased before the event goes out: a report left by an earlier run under the same label and
    // key would end the wait at once with the old result.
    g_world->reports[label].erase(key);
    // The event is sent once and not repeated, so the page has to have reported that it is loaded
    // first.
    wait_for_report("loaded", label);
    g_world->app->events().emit_to(label, "fixture-check", std::move(check));
    return wait_for_report(key, label);
}

class bytes_environment : public ::testing::Environment {
public:
    // g_world is set before the launch, because the launch fills it in and the helpers reach the
    // program through it.
    void SetUp() override {
        g_world = new world;
        zorvu::testing::launch_fixture_program(*g_world,
                                               {.assets = &zorvu_bytes_fixture_assets, .name = "zorvu-bytes-test"});
    }

    void TearDown() override {
        if (!g_world) return;
        // The program is closed while its world still exists; only then is the world deleted and
        // the pointer cleared.
        zorvu::testing::close_fixture_program(*g_world);
        delete g_world;
        g_world = nullptr;
    }
};

// The page part of a binary route's address (what the bridge is given).
std::string route(std::string_view command, const json& args) {
    // The origin is cut by its length, 15 characters, and not compared, so the address must begin
    // with exactly that origin.
    return zorvu::testing::binary_route(command, args).substr(std::string_view("app://localhost").size());
}

// An absolute name would replace the home folder instead of going below it, as the path operator
// does, so names are given relative.
std::string in_home(const std::string& name) { return (g_world->home / name).string(); }

// A file of `size` bytes in a pattern that repeats nowhere near a page,
// written in the home folder: its path.
std::string patterned_file_in_home(const std::string& name, std::size_t size) {
    std::string content(size, '\0');
    // The cast keeps the low 8 bits: byte 0 is 1, byte 1 is 14, and byte 20 is 261, kept as 5.
    // Only one value in 256 is zero, so the content cannot be taken for zeroed memory.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 13 + 1);
    zorvu::testing::write_file(g_world->home / name, content);
    return in_home(name);
}

// Read from the running window, so the raw messages carry the key the program holds now and not a
// constant.
const std::string& main_key() { return g_world->app->get_window("main")->bridge_key(); }

// This report is awaited directly. run_check would erase it first, and no check is sent here that
// would bring it again.
TEST(bytes, the_bridge_has_the_channel_and_no_page_script_or_frame_finds_its_entry) {
    const json& channel = wait_for_report("channel");
    // Indexing a const json that is not an object by name throws, so the shape is asserted first
    // and the report printed.
    ASSERT_TRUE(channel.is_object()) << channel.dump();
    EXPECT_EQ(channel["binary"], "function");
    EXPECT_EQ(channel["entry"], false) << "the entry was left on the window";
    EXPECT_EQ(channel["raw"], "function") << "the test extension is not loaded";
    EXPECT_EQ(channel["frame"], (json{{"entry", false}, {"parentEntry", false}}));
}

TEST(bytes, the_routes_refusals_hold_over_the_channel) {
    // The kept file and the clipboard text are set beforehand so that a command that ran in spite
    // of its refusal leaves a visible change.
    zorvu::testing::write_file(g_world->home / "keep.txt", "kept");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, "before", -1);
    const auto& table = zorvu::testing::route_refusals();
    json cases = json::array();
    for (const auto& c : table) {
        json args = c.args;
        // The table holds bare file names, as the home folder is known only once the program runs.
        if (args.contains("path")) args["path"] = in_home(args["path"].get<std::string>());
        json one = {{"method", c.method}, {"path", route(c.command, args)}};
        // Three cases: a null key leaves the field out, "@KEY@" becomes the main window's real
        // key, and other text is sent as it stands.
        if (c.key) one["key"] = std::string(c.key) == "@KEY@" ? main_key() : c.key;
        if (std::string(c.method) == "POST") one["body"] = "x";
        cases.push_back(one);
    }
    const json& answers = run_check("refusals", {{"check", "raw"}, {"key", "refusals"}, {"cases", cases}});
    // Answers are matched to the table by position, so a count that differs would compare the
    // wrong rows or read past the end.
    ASSERT_TRUE(answers.is_array() && answers.size() == table.size()) << answers.dump();
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(answers[i]["status"], table[i].status) << table[i].name;
        EXPECT_EQ(answers[i]["text"], table[i].text) << table[i].name;
        // A length of -1 marks an answer without a byte count, which tells a refusal from an empty
        // result of length 0.
        EXPECT_EQ(answers[i]["length"], -1) << table[i].name;
    }
    pump_until([] { return false; }, std::chrono::milliseconds(200)); // time for anything started to show
    // The text is a fresh allocation or null: EXPECT_STREQ takes a null and reports it as
    // different, and g_free accepts it.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    EXPECT_STREQ(text, "before") << "copy_to_clipboard ran";
    g_free(text);
    EXPECT_EQ(zorvu::testing::file_text(g_world->home / "keep.txt"), "kept");
    EXPECT_FALSE(std::filesystem::exists(g_world->home / "new.txt"));
    EXPECT_NE(g_world->app->get_window("send"), nullptr) << "plugin:window|close ran";
}

TEST(bytes, messages_of_another_shape_run_nothing) {
    zorvu::testing::write_file(g_world->home / "keep.txt", "kept");
    // The cases that write share this one target, so a single look for new.txt at the end covers
    // them together.
    const std::string write = route("plugin:fs|write_file", {{"path", in_home("new.txt")}});
    // The order matters, as the answers are checked by index: 0 succeeds, 1 to 6 are malformed, 7
    // is too large, 8 is no binary route, and 9 fails while running.
    const json cases = json::array({
        // The sender itself works: the same kind of message, well formed.
        {{"method", "GET"},
         {"path", route("plugin:fs|read_file", {{"path", in_home("keep.txt")}})},
         {"key", main_key()}},
        {{"shape", "wrong-type"}, {"method", "POST"}, {"path", write}},
        {{"shape", "no-fd"}, {"method", "POST"}, {"path", write}, {"key", main_key()}},
        {{"shape", "no-size"}, {"method", "POST"}, {"path", write}, {"key", main_key()}, {"body", "abc"}},
        {{"shape", "other-size"}, {"method", "POST"}, {"path", write}, {"key", main_key()}, {"body", "abc"}},
        {{"shape", "no-sink"},
         {"method", "GET"},
         {"path", route("plugin:fs|read_file", {{"path", in_home("keep.txt")}})},
         {"key", main_key()}},
        {{"shape", "sink-file"},
         {"method", "GET"},
         {"path", route("plugin:fs|read_file", {{"path", in_home("keep.txt")}})},
         {"key", main_key()}},
        {{"shape", "huge"}, {"method", "POST"}, {"path", write}, {"key", main_key()}},
        {{"method", "GET"}, {"path", "/index.html"}, {"key", main_key()}},
        // Well formed, but its pipe ends before the size it declares: the
        // write fails and leaves nothing.
        {{"shape", "short-pipe"}, {"method", "POST"}, {"path", write}, {"key", main_key()}},
    });
    const json& answers = run_check("shapes", {{"check", "raw"}, {"key", "shapes"}, {"cases", cases}});
    ASSERT_TRUE(answers.is_array() && answers.size() == cases.size()) << answers.dump();
    // The length 4 is that of "kept". The bytes are counted in the length, while the text stays
    // empty on success.
    EXPECT_EQ(answers[0], (json{{"status", 200}, {"text", ""}, {"length", 4}}));
    // From "wrong-type" to "sink-file". A case inserted above shifts these bounds and the indexes
    // below.
    for (std::size_t i = 1; i <= 6; ++i)
        EXPECT_EQ(answers[i], (json{{"status", 400}, {"text", "ipc refused: malformed message"}, {"length", -1}})) << i;
    // Built from the program's own limit, so the expected text follows when the limit changes.
    const std::string too_large =
        "ipc refused: a body of more than " + std::to_string(shell::gtk::byte_channel::k_most_bytes) + " bytes";
    EXPECT_EQ(answers[7], (json{{"status", 413}, {"text", too_large}, {"length", -1}}));
    EXPECT_EQ(answers[8], (json{{"status", 404}, {"text", "ipc refused: not a binary route"}, {"length", -1}}));
    EXPECT_EQ(answers[9]["status"], 500) << answers[9].dump();
    EXPECT_EQ(answers[9]["length"], -1);
    EXPECT_FALSE(std::filesystem::exists(g_world->home / "new.txt"));
}

TEST(bytes, answers_come_in_the_buffer_the_page_makes_and_can_be_handed_to_a_worker_and_back) {
    // More than the pipe holds, so that the answer comes while it is read.
    constexpr std::size_t k_size = 3 * 1024 * 1024 + 5;
    // The size is 3145733 bytes, so the last part read is an odd remainder and not a full block.
    const std::string file = patterned_file_in_home("worker.bin", k_size);
    const json& got =
        run_check("allocations", {{"check", "allocations"}, {"read", route("plugin:fs|read_file", {{"path", file}})}});
    const json there_and_back = {{"value", {{"length", k_size}, {"givenUp", true}, {"same", true}}}};
    // One entry with the full size: the page was asked for a buffer once, not piece by piece.
    EXPECT_EQ(got["asked"], json::array({k_size})) << got.dump();
    EXPECT_EQ(got["own"], there_and_back) << got.dump();
    EXPECT_EQ(got["none"], there_and_back) << got.dump();
    // A buffer of the wrong size and a resizable one fail alike, with the needed size in the
    // message.
    const std::string no_buffer = "ipc failed: no buffer of " + std::to_string(k_size) + " bytes for the answer";
    EXPECT_EQ(got["wrongSize"], (json{{"error", no_buffer}}));
    EXPECT_EQ(got["resizable"], (json{{"error", no_buffer}}));
    EXPECT_EQ(got["refused"], (json{{"error", "ipc failed: no memory today"}}));
}

TEST(bytes, an_answer_the_page_let_go_of_gives_its_memory_back) {
    const std::string file = patterned_file_in_home("dropped.bin", 4 * 1024 * 1024 + 7);
    const json& got =
        run_check("released", {{"check", "released"}, {"read", route("plugin:fs|read_file", {{"path", file}})}});
    EXPECT_EQ(got, (json{{"shared", true}, {"zeroed", true}})) << got.dump();
}

// A hidden, idle page makes no garbage, so nothing of its own brings the
// engine to collect what it dropped: the channel does, while large answers
// stay alive in a page that is hidden, however late the page drops them.
TEST(bytes, a_hidden_page_gives_back_the_answer_it_drops) {
    const std::string file = patterned_file_in_home("dropped-hidden.bin", 4 * 1024 * 1024 + 3);
    auto main = g_world->app->get_window("main");
    ASSERT_TRUE(main);
    for (const char* when : {"late", "arrives"}) {
        SCOPED_TRACE(when);
        // run_check waits for a single report, but this check sends two and the window must be
        // hidden between them, so its steps are done by hand and both old reports erased.
        g_world->reports["main"].erase("holding");
        g_world->reports["main"].erase("releasedWhileHidden");
        wait_for_report("loaded");
        g_world->app->events().emit_to("main", "fixture-check",
                                       json{{"check", "releasedWhileHidden"},
                                            {"when", when},
                                            {"read", route("plugin:fs|read_file", {{"path", file}})}});
        // The page must have the answer in hand before the window is hidden; otherwise the hiding
        // could fall before or during the read.
        ASSERT_EQ(wait_for_report("holding"), true);
        ASSERT_TRUE(main->hide());
        const json& got = wait_for_report("releasedWhileHidden");
        // Shown again only after the report, so the release was seen while hidden, and the next
        // round starts from a visible window.
        ASSERT_TRUE(main->show());
        EXPECT_EQ(got, (json{{"held", true}, {"zeroed", true}})) << got.dump();
    }
}

TEST(bytes, files_are_read_and_written_through_the_channel_under_the_fs_rules) {
    // More than a few huge pages, and not a whole number of them.
    constexpr std::size_t k_size = 5 * 1024 * 1024 + 3;
    const auto written = g_world->home / "written.bin";
    // An older file with exec bits lies at the target, so the test sees a replacement: leftover
    // content or a kept mode would show below.
    zorvu::testing::write_file(written, "an older, shorter file");
    ::chmod(written.c_str(), 0755);
    std::string small;
    // Counts down from 255 to 0 and starts again, ending at 212 for i = 299, so each byte value
    // occurs, zero included.
    for (int i = 0; i < 300; ++i) small += static_cast<char>(255 - i % 256);
    zorvu::testing::write_file(g_world->home / "read.bin", small);

    // The page makes the bytes to write from the size, by the same formula that is checked on disk
    // below.
    const json& files = run_check(
        "files", {{"check", "files"},
                  {"size", k_size},
                  {"write", route("plugin:fs|write_file", {{"path", written.string()}})},
                  {"readBack", route("plugin:fs|read_file", {{"path", written.string()}})},
                  {"read", route("plugin:fs|read_file", {{"path", "read.bin"}, {"options", {{"baseDir", "Home"}}}})},
                  {"empty", route("plugin:fs|write_file", {{"path", in_home("empty.bin")}})},
                  {"forbidden", route("plugin:fs|read_file", {{"path", "/etc/hostname"}})}});
    ASSERT_TRUE(files.is_object()) << files.dump();
    EXPECT_EQ(files["write"], (json{{"value", "null"}}));
    EXPECT_EQ(files["readBack"], (json{{"length", k_size}, {"same", true}}));
    json small_bytes = json::array();
    // Taken as unsigned, so that 255 is compared as 255 and not as -1.
    for (unsigned char c : small) small_bytes.push_back(c);
    EXPECT_EQ(files["read"], small_bytes);
    EXPECT_EQ(files["empty"], "null");
    EXPECT_EQ(files["refused"], (json{{"error", "forbidden path: /etc/hostname"}}));
    // No route for this case or the next is passed in the check above; the page makes both
    // requests itself.
    EXPECT_EQ(files["elsewhere"], (json{{"error", "ipc refused: not a binary route"}}));
    EXPECT_EQ(files["notBytes"], (json{{"error", "ipc refused: the body is not bytes"}}));

    // On disk: the new bytes in place of the old file, without its exec bits.
    const std::string on_disk = zorvu::testing::file_text(written);
    // Asserted, because the loop below indexes up to k_size.
    ASSERT_EQ(on_disk.size(), k_size);
    // The shifted term moves the pattern on by one every 256 bytes: byte 0 is 0, while byte 256 is
    // 1792 + 1 = 1793, kept as 1. Neighbouring blocks that were swapped or written twice therefore
    // differ.
    bool same = true;
    for (std::size_t i = 0; i < k_size && same; ++i)
        same = static_cast<unsigned char>(on_disk[i]) == ((i * 7 + (i >> 8)) & 255);
    EXPECT_TRUE(same) << "the written file differs from the page's bytes";
    struct stat st {};
    ASSERT_EQ(::stat(written.c_str(), &st), 0);
    // The mask covers the exec bits of owner, group and others at once.
    EXPECT_EQ(st.st_mode & 0111, 0u) << "the written file kept an exec bit";
    EXPECT_TRUE(std::filesystem::exists(g_world->home / "empty.bin"));
    EXPECT_EQ(std::filesystem::file_size(g_world->home / "empty.bin"), 0u);
}

// fetch_bytes over the channel: the page's body goes out through the
// body's pipe, the answer comes back through the sink, with the 16 bytes of
// the head in front; only the windows that move
// objects may use it, and only below the object store's endpoint.
TEST(bytes, an_object_goes_out_and_comes_back_through_the_channel) {
    constexpr std::size_t k_size = 3 * 1024 * 1024 + 5;
    // Declared before the server, so both outlive it and its handler, which holds references to
    // them.
    std::mutex mutex;
    std::string stored;
    zorvu::testing::tls_test_server server([&](zorvu::testing::tls_peer& peer) {
        auto request = peer.read_request();
        if (!request) return;
        std::string answer;
        {
            // The lock covers only the shared object. The answer is a complete copy by the time it
            // is written to the peer.
            std::lock_guard lock(mutex);
            // A match at position 0 means the head starts with "PUT ". Any other request is
            // answered with what was stored last, so the PUT has to come first.
            if (request->head.rfind("PUT ", 0) == 0) {
                stored = request->body;
                answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            } else {
                answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(stored.size()) + "\r\n\r\n" + stored;
            }
        }
        peer.write(answer);
        // Closed after one answer, so the number of connections is also the number of requests
        // that got through.
        peer.close();
    });
    // Set before the first fetch: the object's address keeps the real endpoint's name, while the
    // client is given the test server's certificate file, address and port.
    g_world->app->plugin<shell::plugins::http_plugin>()->set_client_options(
        {server.trust_file(), "127.0.0.1", server.port()});
    const std::string object = std::string(ZORVU_BUCKET_ENDPOINT) + "/transfers/u1/object.enc";
    const json check = {
        {"check", "fetch"},
        {"key", "fetch"},
        {"size", k_size},
        {"put", route("plugin:http|fetch_bytes", {{"url", object}, {"method", "PUT"}})},
        {"get", route("plugin:http|fetch_bytes", {{"url", object}, {"method", "GET"}})},
        {"outside", route("plugin:http|fetch_bytes", {{"url", "https://localhost:1/x"}, {"method", "GET"}})}};

    ASSERT_TRUE(g_world->app->get_window("send")->show());
    const json& sent = run_check("fetch", check, "send");
    EXPECT_EQ(sent["put"], (json{{"status", 200}, {"zeros", true}, {"length", 0}}));
    // The length is that of the object alone; the 16 bytes of the head are not counted in it.
    EXPECT_EQ(sent["get"], (json{{"status", 200}, {"zeros", true}, {"length", k_size}, {"same", true}}));
    EXPECT_EQ(sent["refused"], (json{{"error", "url not allowed on the configured scope: https://localhost:1/x"}}));
    // One connection each for the PUT and the GET, so the address outside the scope was refused
    // before anything was sent.
    EXPECT_EQ(server.connections(), 2);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(stored.size(), k_size);
        bool same = true;
        for (std::size_t i = 0; i < k_size && same; ++i)
            same = static_cast<unsigned char>(stored[i]) == ((i * 7 + (i >> 8)) & 255);
        EXPECT_TRUE(same) << "the server got other bytes than the page sent";
    }

    // The same check from the main window. Its report is kept under another label, so it does not
    // mix with the one from "send".
    const json& refused = run_check("fetch", check);
    const json acl = {{"error", "Command plugin:http|fetch_bytes not allowed by ACL"}};
    // The outside address gets the ACL error too, and not the scope error seen above, so the
    // window's permission is decided before the address.
    EXPECT_EQ(refused, (json{{"put", acl}, {"get", acl}, {"refused", acl}})) << "the main window may not";
    EXPECT_EQ(server.connections(), 2);
}

} // namespace

// A main of its own is needed to register the environment, which must happen before the tests run;
// googletest takes ownership of it and deletes it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new bytes_environment);
    return RUN_ALL_TESTS();
}
