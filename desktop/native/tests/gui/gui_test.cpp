// Integration tests with the real GTK + WebKitGTK backend, in a private
// desktop session (scripts/with-desktop-session): the program's own set-up
// on a page made for the tests, which reports what it sees through the
// bridge.
#include "commands/router.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"
#include "lib/tray_popover.hpp"

#include "shell/core/app.hpp"

#include "support/desktop_session.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <regex>
#include <string>

extern const shell::asset_table_data zorvu_gui_fixture_assets;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using zorvu::testing::pump_until;

struct world {
    std::unique_ptr<shell::app> app;
    std::map<std::string, std::map<std::string, json>> reports; // label -> key -> value
    std::filesystem::path home;
};
world* g_world = nullptr;

const json* report(const std::string& label, const std::string& key) {
    auto w = g_world->reports.find(label);
    if (w == g_world->reports.end()) return nullptr;
    auto k = w->second.find(key);
    return k == w->second.end() ? nullptr : &k->second;
}

const json& wait_for_report(const std::string& label, const std::string& key) {
    static const json missing = "(no report)";
    pump_until([&] { return report(label, key) || report(label, "failure"); });
    if (const json* failure = report(label, "failure")) ADD_FAILURE() << label << " page failed: " << failure->dump();
    const json* r = report(label, key);
    return r ? *r : missing;
}

class gui_environment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop-session";
        g_world = new world;
        char pattern[] = "/tmp/zorvu-gui-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        g_world->home = pattern;
        zorvu::testing::use_home(g_world->home);

        zorvu::static_data data = zorvu::built_in_data();
        data.assets = &zorvu_gui_fixture_assets;
        auto ctx = zorvu::build_context(data);
        ASSERT_TRUE(ctx) << ctx.err().message;

        shell::builder b = zorvu::make_builder();
        b.invoke_handler([](shell::invocation& call) {
            if (call.command == "fixture_report") {
                g_world->reports[call.window_label][call.args.value("key", "")] = call.args.value("value", json());
                call.responder.resolve(nullptr);
                return true;
            }
            if (call.command == "echo") {
                call.responder.resolve(call.args);
                return true;
            }
            return zorvu::route_command(call);
        });
        auto built = std::move(b).build(std::move(*ctx), shell::make_platform());
        ASSERT_TRUE(built) << built.err().message;
        g_world->app = std::move(*built);
        auto launched = g_world->app->launch();
        ASSERT_TRUE(launched) << launched.err().message;
    }

    void TearDown() override {
        if (!g_world) return;
        g_world->app.reset();
        std::error_code ec;
        std::filesystem::remove_all(g_world->home, ec);
        delete g_world;
        g_world = nullptr;
    }
};

std::string nonce_of(const std::string& header) {
    std::smatch m;
    const std::regex re("style-src [^;]*'nonce-([0-9a-f]+)'");
    return std::regex_search(header, m, re) ? m[1].str() : "";
}

TEST(gui, every_window_loads_the_page_from_the_app_scheme) {
    for (const char* label : {"main", "receive", "settings", "qr-pairing", "transfer-history", "help", "send"})
        EXPECT_EQ(wait_for_report(label, "loaded"), "app://localhost/index.html") << label;
}

TEST(gui, the_policy_runs_own_scripts_and_refuses_inline_code_and_style_attributes) {
    const json& c = wait_for_report("main", "checks");
    ASSERT_TRUE(c.is_object()) << c.dump();
    EXPECT_EQ(c["href"], "app://localhost/index.html");
    EXPECT_EQ(c["secure"], true);
    EXPECT_EQ(c["uuid"], true);
    EXPECT_EQ(c["subtle"], true);
    EXPECT_EQ(c["inlineRan"], false) << "an inline script without a listed hash ran";
    EXPECT_EQ(c["handlerRan"], false) << "an inline event handler ran";
    EXPECT_EQ(c["styled"], "rgb(0, 128, 0)") << "the style element with the nonce";
    EXPECT_NE(c["unnonced"], "rgb(255, 0, 0)") << "a style element without the nonce";
    EXPECT_NE(c["attr"], "rgb(255, 0, 0)") << "a style attribute was applied";
    EXPECT_EQ(c["prop"], "rgb(0, 0, 255)") << "element.style";
    EXPECT_EQ(c["sheet"], "rgb(1, 2, 3)") << "the linked stylesheet";
    EXPECT_EQ(c["frozen"], true);
}

TEST(gui, each_page_response_carries_a_fresh_nonce) {
    const json& c = wait_for_report("main", "checks");
    ASSERT_TRUE(c.is_object()) << c.dump();
    const std::string csp1 = c.value("csp1", ""), csp2 = c.value("csp2", "");
    EXPECT_NE(csp1.find("default-src 'self'"), std::string::npos) << csp1;
    EXPECT_NE(csp1.find("script-src 'self' 'unsafe-inline' 'sha256-"), std::string::npos) << csp1;
    EXPECT_FALSE(nonce_of(csp1).empty());
    EXPECT_NE(nonce_of(csp1), nonce_of(csp2));
    EXPECT_EQ(c["cssPolicy"], nullptr);
    EXPECT_EQ(c["cssType"], "text/css");
    // The page's own load had its own nonce, different from both fetches.
    const std::string page_nonce = c.value("pageNonce", "");
    EXPECT_EQ(page_nonce.size(), 32u);
    EXPECT_NE(page_nonce, nonce_of(csp1));
}

TEST(gui, a_command_round_trip_and_the_standard_rejections) {
    const json& c = wait_for_report("main", "checks");
    ASSERT_TRUE(c.is_object()) << c.dump();
    EXPECT_EQ(c["echo"], (json{{"value", {{"x", 1}, {"text", "</script>\""}}}}));
    EXPECT_EQ(c["unknown"], (json{{"error", "command nope not found"}}));
    EXPECT_EQ(c["denied"], (json{{"error", "Command plugin:window|set_size not allowed by ACL"}}));
    EXPECT_EQ(c["version"], (json{{"value", "1.3.0"}}));
}

TEST(gui, a_frame_inside_the_page_gets_no_command_run) {
    const json& frame = wait_for_report("main", "frame");
    ASSERT_TRUE(frame.is_string()) << frame.dump();
    // The frame sees the view's handler, but its message lacks the bridge's key.
    EXPECT_EQ(json::parse(frame.get<std::string>()), (json{{"ok", false}, {"error", "ipc refused: not an app page"}}));
    EXPECT_EQ(report("main", "from-frame"), nullptr);
}

TEST(gui, the_opener_takes_new_window_links_of_the_listed_schemes) {
    const json& links = wait_for_report("main", "links");
    EXPECT_EQ(links, (json{{"httpsBlank", true},      {"mailtoBlank", true},     {"httpsCtrl", true},
                           {"httpsShift", true},      {"httpsPlain", false},     {"httpsBlankAlt", false},
                           {"httpsBlankMeta", false}, {"httpsBlankMiddle", false}, {"fileBlank", false}}));
}

TEST(gui, an_event_goes_from_one_window_to_another) {
    const json& event = wait_for_report("main", "event");
    EXPECT_EQ(event, (json{{"event", "ping"}, {"handler", 42}, {"payload", {{"from", "receive"}}}}));
}

TEST(gui, only_main_is_visible_and_sized_as_the_table_says) {
    wait_for_report("main", "loaded");
    for (const auto& w : g_world->app->windows()) {
        auto visible = w->is_visible();
        ASSERT_TRUE(visible);
        EXPECT_EQ(*visible, w->label() == "main") << w->label();
    }
    auto main = g_world->app->get_window("main");
    auto size = main->inner_size();
    ASSERT_TRUE(size);
    const double scale = *main->scale_factor();
    EXPECT_EQ(*size, (shell::physical_size{static_cast<std::uint32_t>(360 * scale),
                                           static_cast<std::uint32_t>(645 * scale)}));
}

TEST(gui, the_tray_icon_is_embedded_and_a_left_click_reaches_the_handler) {
    wait_for_report("main", "loaded");
    auto* tray = g_world->app->tray_by_id("main-tray");
    ASSERT_NE(tray, nullptr);
    ASSERT_TRUE(pump_until([&] {
        auto g = tray->geometry();
        return tray->is_embedded() && g && std::get<shell::logical_size>(g->size).width > 1;
    })) << "the icon never got into the notification area";
    const shell::rect where = *tray->geometry();
    const auto pos = std::get<shell::logical_position>(where.position);
    const auto size = std::get<shell::logical_size>(where.size);

    auto main = g_world->app->get_window("main");
    ASSERT_TRUE(main->hide());
    auto anchor = g_world->app->state<zorvu::TrayAnchor>();
    ASSERT_NE(anchor, nullptr);
    ASSERT_FALSE(anchor->load());

    const std::string click = "xdotool mousemove " + std::to_string(static_cast<int>(pos.x + size.width / 2)) + " " +
                              std::to_string(static_cast<int>(pos.y + size.height / 2)) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    ASSERT_TRUE(pump_until([&] { return anchor->load().has_value(); })) << "the click did not reach the handler";
    EXPECT_EQ(*anchor->load(), where);
    EXPECT_TRUE(pump_until([&] { return main->is_visible().ok() && *main->is_visible(); }));

    // The popover lies above the tray, inside the work area.
    ASSERT_TRUE(pump_until([&] {
        auto p = main->outer_position();
        return p && p->y > 0;
    }));
    auto monitor = g_world->app->platform().monitor_from_point(pos.x, pos.y);
    ASSERT_TRUE(monitor);
    const auto p = *main->outer_position();
    const auto outer = *main->outer_size();
    EXPECT_LE(p.y + static_cast<std::int32_t>(outer.height), monitor->work_area.y + static_cast<std::int32_t>(monitor->work_area.height));
    EXPECT_LE(p.x + static_cast<std::int32_t>(outer.width), monitor->work_area.x + static_cast<std::int32_t>(monitor->work_area.width));
}

// Processes of `comm` whose parent is this process.
int children_named(const std::string& comm) {
    int n = 0;
    const std::string self = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!in || !std::getline(in, stat)) continue;
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self && stat.substr(open + 1, close - open - 1) == comm) ++n;
    }
    return n;
}

TEST(gui, all_windows_share_one_web_process) {
    for (const char* label : {"main", "receive", "settings", "qr-pairing", "transfer-history", "help", "send"})
        wait_for_report(label, "loaded");
    EXPECT_EQ(g_world->app->windows().size(), 7u);
    EXPECT_EQ(children_named("WebKitWebProces"), 1); // the kernel keeps 15 characters of the name
}

bool menu_shown() {
    bool shown = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next)
        if (gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            shown = true;
    g_list_free(all);
    return shown;
}

TEST(gui, the_tray_menu_opens_on_the_right_button_only) {
    wait_for_report("main", "loaded");
    auto* tray = g_world->app->tray_by_id("main-tray");
    ASSERT_NE(tray, nullptr);
    ASSERT_TRUE(pump_until([&] { return tray->is_embedded() && tray->geometry(); }));
    const auto where = *tray->geometry();
    const auto pos = std::get<shell::logical_position>(where.position);
    const auto size = std::get<shell::logical_size>(where.size);
    const std::string move = "xdotool mousemove " + std::to_string(static_cast<int>(pos.x + size.width / 2)) + " " +
                             std::to_string(static_cast<int>(pos.y + size.height / 2));
    // A left click toggles the popover (which tells that it arrived) and
    // opens no menu.
    auto main = g_world->app->get_window("main");
    const bool was_visible = *main->is_visible();
    ASSERT_EQ(std::system((move + " click 1").c_str()), 0);
    ASSERT_TRUE(pump_until([&] { return *main->is_visible() != was_visible; }));
    EXPECT_FALSE(menu_shown());
    ASSERT_EQ(std::system((move + " mousedown 3").c_str()), 0);
    EXPECT_TRUE(pump_until(menu_shown, 5s));
    ASSERT_EQ(std::system("xdotool mouseup 3 key Escape"), 0);
    EXPECT_TRUE(pump_until([] { return !menu_shown(); }, 5s));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new gui_environment);
    return RUN_ALL_TESTS();
}
