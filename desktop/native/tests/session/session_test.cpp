// Tests with the GTK backend in a private desktop session that has an
// unlocked keyring (scripts/with-desktop-session, then
// tests/session/with-keyring): the store sealed with a key kept in the real
// Secret Service and read back by a later run of the program, its plain
// fallbacks when no keyring can be used (without ever asking the user),
// the dialog plug-in's page script in a real page, and a file written and
// read back by that page over the fs plug-in's binary routes.
//
// The store runs in child processes of this executable ("--store-child"),
// so that a "restart" is a new process that knows nothing of the last one.
#include "commands/router.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"

#include "shell/core/app.hpp"
#include "shell/core/ipc.hpp"
#include "shell/platform/gtk/gtk_backend.hpp"

#include "support/desktop_session.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern const shell::asset_table_data zorvu_session_fixture_assets;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using zorvu::testing::file_text;
using zorvu::testing::mode_of;
using zorvu::testing::pump_until;

constexpr const char* k_store = "zorvu-auth.store.json";
// Keyring prompts and page start-up in this session can take a while.
constexpr auto k_wait = 30s;
const json k_session = {{"access_token", "eyJhbGciOiJIUzI1NiJ9.SESSION-ACCESS-TOKEN.c2ln"},
                        {"refresh_token", "SESSION-REFRESH-TOKEN"},
                        {"user", {{"id", "user-session-1"}, {"email", nullptr}}}};

// One plug-in command as the window `main` would send it; the reply.
json invoke(shell::app& app, const std::string& command, const json& args) {
    std::optional<std::string> answer;
    shell::invocation call;
    call.window_label = "main";
    call.webview_label = "main";
    call.command = command;
    call.args = args;
    call.responder = shell::responder(
        app.loop(), [&answer](shell::reply r) { answer = shell::ipc::reply_json(r); }, command);
    app.invoke(std::move(call));
    if (!pump_until([&] { return answer.has_value(); }, k_wait)) return json{{"ok", false}, {"error", "(no answer)"}};
    return json::parse(*answer);
}

// The child: one run of the program's plug-ins on the GTK platform (no
// window), which writes the session into the store or reads it back.
// Prints one JSON line: the reply of the last command.
int store_child(const std::string& op, const std::filesystem::path& root) {
    zorvu::testing::use_home(root / "home");
    auto ctx = zorvu::build_context(zorvu::built_in_data());
    if (!ctx) return std::printf("%s\n", json{{"ok", false}, {"error", ctx.err().message}}.dump().c_str()), 1;
    auto built = zorvu::make_builder().build(std::move(*ctx), shell::make_platform());
    if (!built) return std::printf("%s\n", json{{"ok", false}, {"error", built.err().message}}.dump().c_str()), 1;
    auto& app = **built;
    json reply = invoke(app, "plugin:store|load", {{"path", k_store}});
    if (reply.value("ok", false)) {
        const json rid = reply["value"];
        if (op == "write") {
            reply = invoke(app, "plugin:store|set", {{"rid", rid}, {"key", "desktop_session"}, {"value", k_session}});
            if (reply.value("ok", false)) reply = invoke(app, "plugin:store|save", {{"rid", rid}});
        } else {
            reply = invoke(app, "plugin:store|get", {{"rid", rid}, {"key", "desktop_session"}});
        }
    }
    std::printf("%s\n", reply.dump().c_str());
    std::fflush(stdout);
    return reply.value("ok", false) ? 0 : 1;
}

struct child_run {
    int status = -1;
    json reply; // the child's last JSON line
    std::string output;
};

// Starts this executable as a store child, with `prefix` (environment,
// a wrapper) in front; at most 60 s, so that a child stuck on a prompt fails.
child_run run_child(const std::string& prefix, const std::string& op, const std::filesystem::path& root) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string command =
        "timeout 60 " + prefix + " '" + self + "' --store-child " + op + " '" + root.string() + "' 2>&1";
    child_run out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.output.append(buffer, n);
    const int status = pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    for (auto end = out.output.size(); end > 0;) {
        auto begin = out.output.rfind('\n', end - 1);
        begin = begin == std::string::npos ? 0 : begin + 1;
        const std::string line = out.output.substr(begin, end - begin);
        if (!line.empty() && line.front() == '{') {
            out.reply = json::parse(line, nullptr, false);
            break;
        }
        end = begin > 0 ? begin - 1 : 0;
    }
    return out;
}

std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

class store_session : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zorvu-session-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path data() const { return root / "home/.local/share/dev.zorvu.desktop"; }
    std::filesystem::path file() const { return data() / k_store; }

    std::filesystem::path root;
};

// A bus address where nothing answers: no Secret Service is reachable.
constexpr const char* k_no_bus = "env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus";

TEST_F(store_session, the_file_is_sealed_with_a_key_in_the_secret_service_and_read_after_a_restart) {
    const auto written = run_child("", "write", root);
    ASSERT_EQ(written.status, 0) << written.output;
    const std::string on_disk = file_text(file());
    EXPECT_EQ(on_disk.substr(0, 6), "KVSEAL");
    for (const char* plain : {"SESSION-ACCESS-TOKEN", "SESSION-REFRESH-TOKEN", "user-session-1", "desktop_session"})
        EXPECT_EQ(on_disk.find(plain), std::string::npos) << plain;
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(data()), 0700u);
    const std::string key = shell_output("secret-tool lookup application dev.zorvu.desktop name store-key");
    EXPECT_EQ(key.size(), 44u) << "the key as base64, in the keyring";

    const auto read = run_child("", "read", root);
    ASSERT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(read.reply, (json{{"ok", true}, {"value", {k_session, true}}}));

    // Without the keyring the sealed file cannot be opened: it stays as it is.
    const auto away = run_child(k_no_bus, "read", root);
    EXPECT_EQ(away.status, 1) << away.output;
    EXPECT_EQ(away.reply.value("error", "").rfind(std::string("cannot open store file ") + k_store + ": ", 0), 0u)
        << away.output;
    EXPECT_EQ(file_text(file()), on_disk);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"." + std::string(k_store) + ".lock", k_store}))
        << "nothing moved aside";
}

TEST_F(store_session, with_no_secret_service_reachable_the_file_is_plain_and_private) {
    const auto written = run_child(k_no_bus, "write", root);
    ASSERT_EQ(written.status, 0) << written.output;
    EXPECT_EQ(json::parse(file_text(file())), (json{{"desktop_session", k_session}}));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(data()), 0700u);
    // Read again, now with the keyring there, and sealed by the next save.
    const auto read = run_child("", "read", root);
    EXPECT_EQ(read.reply, (json{{"ok", true}, {"value", {k_session, true}}})) << read.output;
    ASSERT_EQ(run_child("", "write", root).status, 0);
    EXPECT_EQ(file_text(file()).substr(0, 6), "KVSEAL");
}

TEST_F(store_session, a_secret_service_without_a_keyring_is_not_asked_to_make_one) {
    // A bus of its own, where the Secret Service starts on demand in a
    // home that has no keyring: making one would prompt on the display.
    const auto home = root / "keyringless";
    std::filesystem::create_directories(home / "share");
    const std::string prefix =
        "env HOME='" + home.string() + "' XDG_DATA_HOME='" + (home / "share").string() + "' dbus-run-session --";
    const auto started = std::chrono::steady_clock::now();
    const auto written = run_child(prefix, "write", root);
    ASSERT_EQ(written.status, 0) << written.output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(json::parse(file_text(file())), (json{{"desktop_session", k_session}}));
    EXPECT_FALSE(std::filesystem::exists(home / "share/keyrings/login.keyring"));
}

// The dialog plug-in's script in a real page of the program, then the
// page's own fetches on the binary routes.
TEST(real_page, alert_shows_the_message_box_confirm_is_refused_and_bytes_go_both_ways) {
    // In the temporary folder the file scope names ($TEMP), wherever TMPDIR puts it.
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvu-session-page.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path root = pattern;
    zorvu::testing::use_home(root / "home");

    // Only the popover's window, on the session fixture page.
    const std::string config_text = zorvu::testing::main_window_only_config();
    zorvu::static_data data = zorvu::built_in_data();
    data.config_json = config_text;
    data.assets = &zorvu_session_fixture_assets;
    auto ctx = zorvu::build_context(data);
    ASSERT_TRUE(ctx) << ctx.err().message;

    std::map<std::string, json> reports;
    shell::builder b = zorvu::make_builder();
    const std::string page_file = (root / "from-the-page.bin").string();
    b.invoke_handler([&reports, page_file](shell::invocation& call) {
        if (call.command == "fixture_config") {
            call.responder.resolve(json{{"path", page_file}, {"size", 3 * 1024 * 1024 + 17}});
            return true;
        }
        if (call.command != "fixture_report") return zorvu::route_command(call);
        reports[call.args.value("key", "")] = call.args.value("value", json());
        call.responder.resolve(nullptr);
        return true;
    });
    auto built = std::move(b).build(std::move(*ctx), shell::make_platform());
    ASSERT_TRUE(built) << built.err().message;
    auto app = std::move(*built);
    auto launched = app->launch();
    ASSERT_TRUE(launched) << launched.err().message;

    GtkMessageDialog* box = nullptr;
    ASSERT_TRUE(pump_until(
        [&] {
            GList* all = gtk_window_list_toplevels();
            for (GList* w = all; w; w = w->next)
                if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
                    box = GTK_MESSAGE_DIALOG(w->data);
            g_list_free(all);
            return box != nullptr || reports.count("failure");
        },
        k_wait))
        << "no message box appeared";
    ASSERT_EQ(reports.count("failure"), 0u) << reports["failure"].dump();
    ASSERT_NE(box, nullptr);
    gchar* text = nullptr;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(box, "text", &text, "message-type", &type, nullptr);
    EXPECT_STREQ(text, "Hello from the page");
    EXPECT_EQ(type, GTK_MESSAGE_INFO);
    g_free(text);
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);

    ASSERT_TRUE(pump_until([&] { return reports.count("refusal") || reports.count("failure"); }, k_wait));
    EXPECT_EQ(reports["confirm"], (json{{"type", "boolean"}, {"value", false}}));
    EXPECT_EQ(reports["refusal"], "Command plugin:dialog|confirm not allowed by ACL");

    // The page's bytes went to the file and came back whole, as raw bytes.
    ASSERT_TRUE(pump_until([&] { return reports.count("binary") || reports.count("failure"); }, k_wait));
    const json& binary = reports["binary"];
    EXPECT_EQ(binary["writeStatus"], 200) << binary.dump();
    EXPECT_EQ(binary["writeAnswer"], "null");
    EXPECT_EQ(binary["readStatus"], 200);
    EXPECT_EQ(binary["readType"], "application/octet-stream");
    EXPECT_EQ(binary["length"], 3 * 1024 * 1024 + 17);
    EXPECT_EQ(binary["same"], true);
    EXPECT_EQ(std::filesystem::file_size(page_file), 3u * 1024 * 1024 + 17);
    EXPECT_EQ(binary["refusedStatus"], 403);
    EXPECT_EQ(binary["refusedText"], "forbidden path: /etc/passwd");

    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

TEST(file_dialog, extension_filters_ignore_letter_case) {
    EXPECT_EQ(shell::gtk::extension_pattern("jpg"), "*.[jJ][pP][gG]");
    EXPECT_EQ(shell::gtk::extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    EXPECT_EQ(shell::gtk::extension_pattern("mp4"), "*.[mM][pP]4");
    EXPECT_EQ(shell::gtk::extension_pattern("a*"), "*.[aA][*]");
    GtkFileFilter* filter = gtk_file_filter_new();
    g_object_ref_sink(filter);
    gtk_file_filter_add_pattern(filter, shell::gtk::extension_pattern("jpg").c_str());
    auto matches = [filter](const char* name) {
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        return gtk_file_filter_filter(filter, &info) != FALSE;
    };
    EXPECT_TRUE(matches("IMG_0001.JPG"));
    EXPECT_TRUE(matches("holiday.jpg"));
    EXPECT_TRUE(matches("mixed.JpG"));
    EXPECT_FALSE(matches("notes.txt"));
    EXPECT_FALSE(matches("jpg"));
    g_object_unref(filter);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--store-child") return store_child(argv[2], argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "run under scripts/with-desktop-session and tests/session/with-keyring\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
