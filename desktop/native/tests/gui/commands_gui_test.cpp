// The program's commands on the real desktop, in a private session
// (scripts/with-desktop-session): the clipboard as other X clients see it,
// notifications as they go over the session bus, the popover placed under
// the real tray icon, and the file dialogs as a user types into them.
#include "lib/tray_popover.hpp"

#include "shell/core/app.hpp"

#include "support/desktop_session.hpp"
#include "support/fixture_program.hpp"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern const shell::asset_table_data zorvu_gui_fixture_assets;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using zorvu::testing::pump_until;

zorvu::testing::fixture_program g_program;

// One command through the shell's command path, as the page of `label`
// sends it; {"ok", "value"} or {"ok", "error"}.
json call(const std::string& command, json args = json::object(), const std::string& label = "main") {
    std::optional<shell::reply> got;
    shell::invocation c;
    c.window = g_program.app->get_window(label);
    c.window_label = label;
    c.webview_label = label;
    c.command = command;
    c.args = std::move(args);
    c.responder = shell::responder(
        g_program.app->loop(), [&](shell::reply r) { got = std::move(r); }, command);
    g_program.app->invoke(std::move(c));
    if (!pump_until([&] { return got.has_value(); })) return {{"ok", false}, {"error", "(no answer)"}};
    if (!got->ok) return {{"ok", false}, {"error", got->error}};
    return {{"ok", true}, {"value", got->value}};
}

// A program run beside the test while the GTK loop keeps going (an X
// client that asks us for the clipboard needs the loop to answer).
class child {
public:
    explicit child(std::vector<std::string> argv, const std::string& input = {}) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        gint in = -1;
        GError* error = nullptr;
        m_started = g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                             static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                             nullptr, nullptr, &m_pid, &in, &m_out, nullptr, &error);
        if (error) g_error_free(error);
        if (!m_started) return;
        if (!input.empty()) (void)!::write(in, input.data(), input.size());
        ::close(in);
        g_unix_set_fd_nonblocking(m_out, TRUE, nullptr);
    }
    ~child() {
        if (!m_started) return;
        if (!m_exited) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
        g_spawn_close_pid(m_pid);
    }

    // Reads what it wrote so far; true once it has exited.
    bool poll() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0) break;
            m_output.append(buffer, static_cast<std::size_t>(n));
        }
        if (!m_exited && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_exited = true;
        return m_exited;
    }
    bool wait() {
        return pump_until([&] { return poll(); }, 10s) && WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
    }
    const std::string& output() {
        poll();
        return m_output;
    }
    bool started() const { return m_started; }

private:
    bool m_started = false;
    bool m_exited = false;
    int m_status = 0;
    GPid m_pid = 0;
    gint m_out = -1;
    std::string m_output;
};

class commands_environment : public ::testing::Environment {
public:
    void SetUp() override {
        zorvu::testing::launch_fixture_program(
            g_program, {.assets = &zorvu_gui_fixture_assets, .name = "zorvu-commands-gui", .folders = {"Downloads"}});
    }

    void TearDown() override { zorvu::testing::close_fixture_program(g_program); }
};

std::string xclip_out(const std::string& target = "UTF8_STRING") {
    child reader({"xclip", "-selection", "clipboard", "-o", "-t", target});
    EXPECT_TRUE(reader.started());
    EXPECT_TRUE(reader.wait()) << "xclip could not read the clipboard";
    return reader.output();
}

TEST(commands_gui, copied_text_is_what_other_programs_paste) {
    const std::string text = "Zorvu \xe2\x9c\x93 clipboard\nsecond line \xf0\x9f\x98\x80";
    EXPECT_EQ(call("copy_to_clipboard", {{"text", text}}), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(xclip_out(), text);
    EXPECT_EQ(call("read_clipboard"), (json{{"ok", true}, {"value", text}}));
}

TEST(commands_gui, text_another_program_copied_is_read) {
    {
        // xclip stays behind to serve the selection until someone takes it.
        child writer({"xclip", "-selection", "clipboard", "-i"}, "from xclip \xc3\xa9");
        ASSERT_TRUE(writer.started());
        ASSERT_TRUE(pump_until(
            [&] {
                return call("read_clipboard") == json{{"ok", true}, {"value", "from xclip \xc3\xa9"}};
            },
            10s));
    }
    // An empty text is a text.
    EXPECT_EQ(call("copy_to_clipboard", {{"text", ""}}).at("ok"), true);
    EXPECT_EQ(call("read_clipboard"), (json{{"ok", true}, {"value", ""}}));
}

TEST(commands_gui, a_clipboard_holding_only_an_image_has_no_text) {
    const auto png = g_program.home / "pixel.png";
    {
        // The smallest PNG: one transparent pixel.
        static const unsigned char k_png[] = {
            0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
            0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
            0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
            0x0d, 0x0a, 0x2d, 0xb4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
        std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(k_png), sizeof k_png);
    }
    child writer({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", png.string()});
    ASSERT_TRUE(writer.started());
    const json expected = {{"ok", false}, {"error", std::string(shell::k_clipboard_no_text)}};
    EXPECT_TRUE(pump_until([&] { return call("read_clipboard") == expected; }, 10s));
}

// Method calls to the notification server, as dbus-monitor prints them.
class notify_monitor {
public:
    notify_monitor()
        : m_monitor({"dbus-monitor", "--session", "--monitor",
                     "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"}) {
        // It prints NameAcquired when connected and NameLost once it only
        // watches.
        m_ready = pump_until([&] { return m_monitor.output().find("NameLost") != std::string::npos; }, 10s);
    }
    bool ready() const { return m_ready; }
    bool saw(const std::string& line) {
        return pump_until([&] { return m_monitor.output().find(line) != std::string::npos; }, 10s);
    }
    const std::string& output() { return m_monitor.output(); }

private:
    child m_monitor;
    bool m_ready = false;
};

// Whether the notification server reads markup in bodies.
bool server_reads_body_markup() {
    child caps({"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.GetCapabilities"});
    return caps.wait() && caps.output().find("'body-markup'") != std::string::npos;
}

TEST(commands_gui, a_notification_goes_to_the_server_with_its_body_escaped) {
    notify_monitor monitor;
    ASSERT_TRUE(monitor.ready()) << monitor.output();
    EXPECT_EQ(call("show_notification", {{"title", "Zorvu test"}, {"body", "Tom & Jerry <b>sent</b> a file"}}),
              (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(monitor.saw("string \"Zorvu test\"")) << monitor.output();
    const std::string body = server_reads_body_markup() ? "Tom &amp; Jerry &lt;b&gt;sent&lt;/b&gt; a file"
                                                        : "Tom & Jerry <b>sent</b> a file";
    EXPECT_TRUE(monitor.saw("string \"" + body + "\"")) << monitor.output();
    EXPECT_TRUE(monitor.saw("string \"dev.zorvu.desktop\"")) << "attributed to the application";
}

TEST(commands_gui, an_empty_title_stays_empty) {
    notify_monitor monitor;
    ASSERT_TRUE(monitor.ready());
    EXPECT_EQ(call("show_notification", {{"title", ""}, {"body", "untitled body"}}).at("ok"), true);
    ASSERT_TRUE(monitor.saw("string \"untitled body\"")) << monitor.output();
    const std::string& out = monitor.output();
    const auto body_at = out.find("string \"untitled body\"");
    // Notify(app_name, replaces_id, app_icon, summary, body, ...): the
    // summary just before the body is empty.
    const auto summary_at = out.rfind("string \"", body_at - 1);
    ASSERT_NE(summary_at, std::string::npos);
    EXPECT_EQ(out.substr(summary_at, 10), "string \"\"\n");
}

// The placement rule, written out again for the comparison.
shell::physical_position expected_place(const shell::physical_rect& t, shell::physical_size outer,
                                        const shell::monitor& m) {
    std::int32_t x = t.x + static_cast<std::int32_t>(t.width / 2) - static_cast<std::int32_t>(outer.width / 2);
    std::int32_t y = t.y + static_cast<std::int32_t>(t.height) + 4;
    const auto& wa = m.work_area;
    const std::int32_t max_x =
        std::max(wa.x, wa.x + static_cast<std::int32_t>(wa.width) - static_cast<std::int32_t>(outer.width));
    const std::int32_t max_y =
        std::max(wa.y, wa.y + static_cast<std::int32_t>(wa.height) - static_cast<std::int32_t>(outer.height));
    x = x < wa.x ? wa.x : std::min(x, max_x);
    y = y < wa.y ? wa.y : std::min(y, max_y);
    return {x, y};
}

TEST(commands_gui, a_click_on_the_tray_icon_places_the_popover_by_the_rule) {
    auto* tray = g_program.app->tray_by_id("main-tray");
    ASSERT_NE(tray, nullptr);
    ASSERT_TRUE(pump_until([&] {
        auto g = tray->geometry();
        return tray->is_embedded() && g && std::get<shell::logical_size>(g->size).width > 1;
    })) << "the icon never got into the notification area";
    auto main = g_program.app->get_window("main");
    ASSERT_TRUE(main->hide());
    pump_until([&] { return !*main->is_visible(); }, 5s);

    const shell::rect icon = *tray->geometry();
    const auto pos = std::get<shell::logical_position>(icon.position);
    const auto size = std::get<shell::logical_size>(icon.size);
    const std::string click = "xdotool mousemove " + std::to_string(static_cast<int>(pos.x + size.width / 2)) + " " +
                              std::to_string(static_cast<int>(pos.y + size.height / 2)) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    auto anchor = g_program.app->state<zorvu::TrayAnchor>();
    ASSERT_TRUE(pump_until([&] { return anchor->load().has_value(); })) << "the click did not reach the handler";
    ASSERT_TRUE(pump_until([&] { return *main->is_visible(); }));

    const double scale = main->scale_factor().ok() ? *main->scale_factor() : 1.0;
    const auto tray_rect = zorvu::to_physical(*anchor->load(), scale);
    const auto screen = g_program.app->platform().monitor_from_point(tray_rect.x + tray_rect.width * 0.5,
                                                                     tray_rect.y + tray_rect.height * 0.5);
    ASSERT_TRUE(screen) << "the icon lies on no monitor";
    const auto outer = *main->outer_size();
    const auto expected = expected_place(tray_rect, outer, *screen);
    EXPECT_TRUE(pump_until([&] { return main->outer_position().ok() && *main->outer_position() == expected; }, 5s))
        << "popover at " << main->outer_position()->x << "," << main->outer_position()->y << ", rule says "
        << expected.x << "," << expected.y;
    // Right above the tray: the work area's bottom edge, as the tray docks
    // at the bottom of the screen.
    EXPECT_EQ(expected.y + static_cast<std::int32_t>(outer.height),
              screen->work_area.y + static_cast<std::int32_t>(screen->work_area.height));

    // A new height from the page: resized and placed again under the icon.
    EXPECT_EQ(call("sync_main_popover_frame", {{"width", 360}, {"height", 400}}),
              (json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(pump_until([&] { return main->outer_size().ok() && main->outer_size()->height == 400 * scale; }, 5s));
    const auto again = expected_place(tray_rect, *main->outer_size(), *screen);
    EXPECT_TRUE(pump_until([&] { return main->outer_position().ok() && *main->outer_position() == again; }, 5s))
        << "popover at " << main->outer_position()->x << "," << main->outer_position()->y << ", rule says " << again.x
        << "," << again.y;
}

TEST(commands_gui, the_help_window_takes_its_outer_size) {
    auto help = g_program.app->get_window("help");
    ASSERT_TRUE(help->show());
    // Once the window manager has framed it, the frame is known.
    ASSERT_TRUE(pump_until([&] {
        auto o = help->outer_size();
        auto i = help->inner_size();
        return *help->is_visible() && o && i && o->height > i->height;
    })) << "the window got no frame";
    EXPECT_EQ(call("sync_help_window_frame", {{"width", 480}, {"height", 632}}, "help"),
              (json{{"ok", true}, {"value", nullptr}}));
    const double scale = *help->scale_factor();
    EXPECT_TRUE(pump_until(
        [&] {
            auto o = help->outer_size();
            return o && o->width == 480 * scale && o->height == 632 * scale;
        },
        5s))
        << help->outer_size()->width << " x " << help->outer_size()->height;
    (void)help->hide();
}

// The file chooser dialogs on screen.
std::vector<GtkWidget*> shown_file_choosers() {
    std::vector<GtkWidget*> out;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            out.push_back(GTK_WIDGET(w->data));
    g_list_free(all);
    return out;
}

// The critical messages GTK logs while this lives: a critical is a call
// GTK refused (and a crash under G_DEBUG=fatal-criticals).
class gtk_criticals {
public:
    gtk_criticals()
        : m_handler(g_log_set_handler("Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                                      record, this)) {}
    ~gtk_criticals() { g_log_remove_handler("Gtk", m_handler); }
    gtk_criticals(const gtk_criticals&) = delete;
    gtk_criticals& operator=(const gtk_criticals&) = delete;
    const std::vector<std::string>& seen() const { return m_seen; }

private:
    static void record(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
        static_cast<gtk_criticals*>(self)->m_seen.emplace_back(message ? message : "");
    }
    guint m_handler;
    std::vector<std::string> m_seen;
};

// Whether a GObject is still there (not finalized).
class object_watch {
public:
    explicit object_watch(gpointer object) : m_object(object) {
        g_object_add_weak_pointer(G_OBJECT(object), &m_object);
    }
    ~object_watch() {
        if (m_object) g_object_remove_weak_pointer(G_OBJECT(m_object), &m_object);
    }
    object_watch(const object_watch&) = delete;
    object_watch& operator=(const object_watch&) = delete;
    bool alive() const { return m_object != nullptr; }

private:
    gpointer m_object;
};

struct typed_path_case {
    const char* name;
    const char* command;
    const char* start_folder; // below the home, the call's defaultPath; null: none
    const char* first_keys;   // before the path: the open dialog's location bar (Ctrl+L)
    const char* path;         // below the home
};

class file_dialog_gui : public ::testing::TestWithParam<typed_path_case> {};

// The user types a path as soon as the dialog is up and takes it with
// Enter: the call gets that path, the dialog is gone afterwards, and GTK
// refused no call on the way.
TEST_P(file_dialog_gui, a_path_typed_and_taken_with_enter_answers_and_ends_the_dialog) {
    const typed_path_case& c = GetParam();
    std::ofstream(g_program.home / "Downloads" / "picked.txt") << "picked";
    const std::vector<GtkWidget*> before = shown_file_choosers();
    gtk_criticals criticals;
    // Beyond the test, should the answer come after it.
    auto got = std::make_shared<std::optional<shell::reply>>();
    shell::invocation call;
    call.window = g_program.app->get_window("main");
    call.window_label = call.webview_label = "main";
    call.command = c.command;
    call.args = {{"options", json::object()}};
    if (c.start_folder) call.args["options"]["defaultPath"] = (g_program.home / c.start_folder).string();
    call.responder = shell::responder(
        g_program.app->loop(), [got](shell::reply r) { *got = std::move(r); }, c.command);
    g_program.app->invoke(std::move(call));

    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] {
        for (GtkWidget* shown : shown_file_choosers())
            if (std::find(before.begin(), before.end(), shown) == before.end()) dialog = shown;
        return dialog != nullptr;
    })) << "no file dialog appeared";
    const object_watch watch(dialog);
    // The keys go to the dialog: the window manager gives it the focus.
    auto active = [&] { return gtk_window_is_active(GTK_WINDOW(dialog)) != FALSE; };
    if (!pump_until(active, 2s)) {
        const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(dialog)));
        ASSERT_EQ(std::system(("xdotool windowactivate " + xid).c_str()), 0);
        ASSERT_TRUE(pump_until(active, 5s)) << "the dialog never got the focus";
    }
    const std::string path = (g_program.home / c.path).string();
    // Typed at once, and taken once the field shows all of it.
    child typing(
        {"sh", "-c", std::string(c.first_keys) + "xdotool key ctrl+a && xdotool type --delay 20 '" + path + "'"});
    ASSERT_TRUE(typing.started());
    EXPECT_TRUE(typing.wait());
    EXPECT_TRUE(pump_until(
        [&] {
            GtkWidget* field = gtk_window_get_focus(GTK_WINDOW(dialog));
            return field && GTK_IS_ENTRY(field) && gtk_entry_get_text(GTK_ENTRY(field)) == path;
        },
        5s))
        << "the path did not reach the field";
    // GTK takes in what was typed only after a pause (150 ms) and does not
    // act on an Enter that comes before: a user's Enter comes later.
    pump_until([] { return false; }, 300ms);
    child taking({"xdotool", "key", "Return"});
    EXPECT_TRUE(pump_until([&] { return got->has_value(); })) << "the dialog never answered";
    EXPECT_TRUE(taking.wait());
    // Closed here when it did not answer, so that the next call's dialog gets the keys.
    if (!got->has_value()) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(pump_until([&] { return !watch.alive(); }, 5s)) << "the dialog lives on after its answer";

    ASSERT_TRUE(got->has_value());
    ASSERT_TRUE((*got)->ok) << (*got)->error;
    EXPECT_EQ((*got)->value, path);
    EXPECT_EQ(criticals.seen(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    commands_gui, file_dialog_gui,
    ::testing::Values(typed_path_case{"open_in_the_location_bar_from_the_start_view", "plugin:dialog|open", nullptr,
                                      "xdotool key ctrl+l && ", "Downloads/picked.txt"},
                      typed_path_case{"open_in_the_location_bar_in_a_folder", "plugin:dialog|open", "Downloads",
                                      "xdotool key ctrl+l && ", "Downloads/picked.txt"},
                      typed_path_case{"save_in_the_name_field", "plugin:dialog|save", "Downloads", "",
                                      "Downloads/written.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new commands_environment);
    return RUN_ALL_TESTS();
}
