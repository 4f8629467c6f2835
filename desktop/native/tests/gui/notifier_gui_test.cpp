// Notifications on the GTK backend against a notification server of the
// test's own, on a private session bus: what goes over the bus, and that a
// server which is slow, silent, failing or absent never holds a worker of
// the program (the command answers when the server does, or times out).
#include "shell/core/app.hpp"

#include "support/desktop_session.hpp"
#include "support/fixture_program.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern const shell::asset_table_data zorvu_gui_fixture_assets;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using zorvu::testing::pump_until;

constexpr const char* k_name = "org.freedesktop.Notifications";
constexpr const char* k_path = "/org/freedesktop/Notifications";
constexpr const char* k_introspection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// One Notify call as the server received it.
struct notify_call {
    std::string app_name;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::map<std::string, std::string> string_hints;
    std::int32_t expire_timeout = 0;
};

// A notification server on the test's bus, on this thread's main loop.
// `mode` says what it does with Notify: answer at once, hold the call until
// the test releases it, or answer with a D-Bus error.
class notification_server {
public:
    enum class mode { answer, hold, fail };

    notification_server() {
        gerror_ptr err;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
        if (!address) return;
        m_connection = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, err.out());
        g_free(address);
        if (!m_connection) return;
        m_info = g_dbus_node_info_new_for_xml(k_introspection, nullptr);
        static const GDBusInterfaceVTable vtable = {&notification_server::on_call, nullptr, nullptr, {}};
        m_object = g_dbus_connection_register_object(m_connection, k_path, m_info->interfaces[0], &vtable, this,
                                                     nullptr, err.out());
        m_owner = g_bus_own_name_on_connection(
            m_connection, k_name, G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<notification_server*>(self)->m_owned = true;
            },
            nullptr, this, nullptr);
        pump_until([&] { return m_owned; }, 5s);
    }
    ~notification_server() {
        release_held();
        if (m_owner) g_bus_unown_name(m_owner);
        if (m_object) g_dbus_connection_unregister_object(m_connection, m_object);
        if (m_info) g_dbus_node_info_unref(m_info);
        if (m_connection) {
            g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
    }

    bool ready() const { return m_owned; }
    void set_mode(mode m) { m_mode = m; }
    void set_capabilities(std::vector<std::string> caps) { m_caps = std::move(caps); }
    const std::vector<notify_call>& calls() const { return m_calls; }
    std::size_t held() const { return m_held.size(); }
    // Answers every held call, as a server that was only slow.
    void release_held() {
        for (auto* invocation : m_held)
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++m_next_id));
        m_held.clear();
    }
    // Leaves the bus name: no server is there any more.
    void leave() {
        if (m_owner) g_bus_unown_name(std::exchange(m_owner, 0));
        g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
    }

private:
    class gerror_ptr {
    public:
        ~gerror_ptr() {
            if (m_error) g_error_free(m_error);
        }
        GError** out() { return &m_error; }

    private:
        GError* m_error = nullptr;
    };

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<notification_server*>(data);
        if (g_strcmp0(method, "GetCapabilities") == 0) {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            for (const auto& c : self->m_caps) g_variant_builder_add(&caps, "s", c.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
            return;
        }
        if (g_strcmp0(method, "GetServerInformation") == 0) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "zorvu", "1", "1.2"));
            return;
        }
        notify_call call;
        const gchar *app_name, *app_icon, *summary, *body;
        guint32 replaces = 0;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces, &app_icon, &summary, &body, &actions,
                      &hints, &call.expire_timeout);
        call.app_name = app_name;
        call.app_icon = app_icon;
        call.summary = summary;
        call.body = body;
        const gchar* key;
        GVariant* value;
        while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                call.string_hints[key] = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        self->m_calls.push_back(std::move(call));
        switch (self->m_mode) {
        case mode::answer:
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++self->m_next_id));
            break;
        case mode::hold:
            self->m_held.push_back(invocation);
            break;
        case mode::fail:
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                       "too many notifications");
            break;
        }
    }

    GDBusConnection* m_connection = nullptr;
    GDBusNodeInfo* m_info = nullptr;
    guint m_object = 0;
    guint m_owner = 0;
    bool m_owned = false;
    mode m_mode = mode::answer;
    std::vector<std::string> m_caps{"body", "body-markup"};
    std::vector<notify_call> m_calls;
    std::vector<GDBusMethodInvocation*> m_held;
    guint32 m_next_id = 0;
};

zorvu::testing::fixture_program g_program;
GTestDBus* g_bus = nullptr;

// One command through the shell's command path, as the popover's page sends
// it, without waiting: the answer lands in `out` once the command answers.
void start_call(const std::string& command, json args, std::optional<json>& out) {
    shell::invocation c;
    c.window = g_program.app->get_window("main");
    c.window_label = "main";
    c.webview_label = "main";
    c.command = command;
    c.args = std::move(args);
    c.responder = shell::responder(
        g_program.app->loop(),
        [&out](shell::reply r) {
            out = r.ok ? json{{"ok", true}, {"value", r.value}} : json{{"ok", false}, {"error", r.error}};
        },
        command);
    g_program.app->invoke(std::move(c));
}

json call(const std::string& command, json args = json::object(), std::chrono::milliseconds within = 10s) {
    std::optional<json> got;
    start_call(command, std::move(args), got);
    if (!pump_until([&] { return got.has_value(); }, within)) return {{"ok", false}, {"error", "(no answer)"}};
    return *got;
}

json notify(const std::string& title, const std::string& body) {
    return call("show_notification", {{"title", title}, {"body", body}});
}

class notifier_environment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop-session";
        // A bus of this test's own, so that its server is the only one
        // (bringing it up unsets DISPLAY, which the windows still need).
        const std::string display = std::getenv("DISPLAY");
        g_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(g_bus);
        setenv("DISPLAY", display.c_str(), 1);
        static const std::string config = zorvu::testing::main_window_only_config();
        zorvu::testing::launch_fixture_program(
            g_program, {.assets = &zorvu_gui_fixture_assets, .name = "zorvu-notifier-gui", .config_json = config});
    }

    void TearDown() override {
        zorvu::testing::close_fixture_program(g_program);
        g_test_dbus_down(g_bus);
        g_object_unref(g_bus);
    }
};

TEST(notifier_gui, a_notification_is_the_programs_with_its_icon_and_desktop_entry) {
    notification_server server;
    ASSERT_TRUE(server.ready());
    struct markup_case {
        std::vector<std::string> caps;
        std::string body_sent;
    };
    const markup_case cases[] = {
        {{"body", "body-markup"}, "Tom &amp; Jerry &lt;b&gt;sent&lt;/b&gt; a file"},
        {{"body"}, "Tom & Jerry <b>sent</b> a file"},
    };
    for (const auto& c : cases) {
        server.set_capabilities(c.caps);
        const std::size_t before = server.calls().size();
        EXPECT_EQ(notify("Zorvu", "Tom & Jerry <b>sent</b> a file"), (json{{"ok", true}, {"value", nullptr}}));
        // The caller is answered once the call is on its way; the server has it soon after.
        ASSERT_TRUE(pump_until([&] { return server.calls().size() == before + 1; }, 5s));
        const notify_call& got = server.calls().back();
        EXPECT_EQ(got.summary, "Zorvu");
        EXPECT_EQ(got.body, c.body_sent);
        EXPECT_EQ(got.app_name, "Zorvu") << "the name people know the program by";
        EXPECT_EQ(got.app_icon, "dev.zorvu.desktop") << "the installed icon's name";
        EXPECT_EQ(got.string_hints.count("desktop-entry") ? got.string_hints.at("desktop-entry") : "",
                  "dev.zorvu.desktop")
            << "the installed desktop entry";
        EXPECT_EQ(got.expire_timeout, -1) << "the server's own timeout";
    }
    const std::size_t before = server.calls().size();
    EXPECT_EQ(notify("", "untitled"), (json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(pump_until([&] { return server.calls().size() == before + 1; }, 5s));
    EXPECT_EQ(server.calls().back().summary, "") << "an empty title stays empty";
}

TEST(notifier_gui, a_server_that_does_not_answer_holds_no_worker) {
    notification_server server;
    ASSERT_TRUE(server.ready());
    server.set_mode(notification_server::mode::hold);
    // More notifications than the shell has workers, all waiting for the server.
    constexpr int k_waiting = 8;
    std::vector<std::optional<json>> answers(k_waiting);
    for (auto& answer : answers) start_call("show_notification", {{"title", "Zorvu"}, {"body", "Sent"}}, answer);
    ASSERT_TRUE(pump_until([&] { return server.held() == k_waiting; }, 5s))
        << server.held() << " calls reached the server";
    // Handed to the server, each call is answered without waiting for the display,
    // and a command that needs a worker answers meanwhile.
    EXPECT_TRUE(pump_until(
        [&] {
            for (const auto& a : answers)
                if (!a) return false;
            return true;
        },
        5s));
    for (const auto& answer : answers) EXPECT_EQ(answer, (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(call("get_device_info", json::object(), 2s).at("ok"), true);
    server.release_held();
}

TEST(notifier_gui, a_notification_the_server_refuses_or_never_answers_is_not_the_commands_error) {
    // Once with the server, showing it is the system's: a server at its limit of
    // notifications on screen refuses, a silent one times out; both are logged.
    for (const auto mode : {notification_server::mode::fail, notification_server::mode::hold}) {
        notification_server server;
        ASSERT_TRUE(server.ready());
        server.set_mode(mode);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(call("show_notification", {{"title", "Zorvu"}, {"body", "Sent"}}, 20s),
                  (json{{"ok", true}, {"value", nullptr}}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the display is not waited for";
        // The deadline ends the held call while the server is still there.
        if (mode == notification_server::mode::hold) pump_until([] { return false; }, 5500ms);
    }
}

TEST(notifier_gui, no_server_at_all_is_the_commands_error) {
    notification_server gone;
    ASSERT_TRUE(gone.ready());
    gone.leave();
    const auto started = std::chrono::steady_clock::now();
    const json answer = notify("Zorvu", "Sent");
    EXPECT_EQ(answer.at("ok"), false) << answer.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "no server answers at once, no wait";
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new notifier_environment);
    return RUN_ALL_TESTS();
}
