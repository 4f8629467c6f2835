// Integration tests with the real GTK + WebKitGTK backend, in a private
// desktop session (scripts/with-desktop-session): the program's own set-up
// on a page made for the tests, which reports what it sees through the
// bridge.
#include "lib/tray_popover.hpp"

#include "shell/core/app.hpp"

#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/fixture_program.hpp"

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>

// Declared outside the anonymous namespace so that it keeps external linkage. Inside it, the name
// would be a different object, private to this source, and would not link.
extern const shell::asset_table_data zorvu_gui_fixture_assets;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using zorvu::testing::pump_until;

// What the tests share: one running program, with its reports, requests and criticals growing from
// test to test and not cleared in between. The lists therefore tell about the whole run so far,
// not about the test that reads them.
struct world : zorvu::testing::fixture_program {
    std::vector<std::string> requests;  // every request a web view started, in order
    std::vector<std::string> criticals; // "domain: message" of every critical GLib, GDK or GTK logged
};
// Null before SetUp and after TearDown. The log handler stays installed beyond the world's life
// and the signal handlers hold no pointer of their own, so both check this one first.
world* g_world = nullptr;

// Looks without waiting: nullptr means that the window has not sent this report yet, which is how
// a test shows that something has not happened.
const json* report(const std::string& label, const std::string& key) {
    return zorvu::testing::find_report(*g_world, label, key);
}

// Returns a const reference, on which operator[] needs the key to exist. That is why the tests
// assert is_object() before they index a report, and print the whole value when it is something
// else.
const json& wait_for_report(const std::string& label, const std::string& key) {
    return zorvu::testing::wait_for_report(*g_world, label, key);
}

// Brings the program up once for all tests, so each test inherits what the earlier ones did and
// their order counts. The first test sees the hidden pages still waiting, which no longer holds
// after load_every_page(). The tray click test needs an empty anchor, so it comes before the menu
// test, which clicks the icon too.
class gui_environment : public ::testing::Environment {
public:
    void SetUp() override {
        // The world comes before the handlers that write to it, and the log handler before the
        // launch, so that criticals logged while the windows and the tray icon are made are kept
        // as well.
        g_world = new world;
        record_criticals();
        zorvu::testing::launch_fixture_program(*g_world, {.assets = &zorvu_gui_fixture_assets,
                                                          .name = "zorvu-gui-test",
                                                          // The views as the release program has them: no
                                                          // driver automates them, so they draw without GL.
                                                          .adjust = [](shell::builder& b) { b.automation(false); },
                                                          .command =
                                                              [](shell::invocation& call) {
                                                                  // False leaves the command unclaimed, which ends in
                                                                  // the "command nope not found" rejection the
                                                                  // round-trip test expects. An echo resolves with its
                                                                  // own arguments, so that test can compare what it
                                                                  // sent with what came back.
                                                                  if (call.command != "echo") return false;
                                                                  call.responder.resolve(call.args);
                                                                  return true;
                                                              }});
        // Must follow the launch: it connects to the views that exist at this moment. Requests
        // started earlier, or by a view made later, are not in the list.
        record_requests();
    }

    // Notes every critical message logged in this process (then logs it as
    // usual): a critical is a call GTK or GLib refused.
    static void record_criticals() {
        // The plus turns the captureless lambda into the plain function pointer GLib takes. Being
        // the default handler, it gets the messages of the domains that have no handler of their
        // own.
        g_log_set_default_handler(
            +[](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
                // The level is a bit mask that can carry flags such as the fatal one beside the
                // severity, so the critical bit is tested with & and not with ==. GLib passes a
                // null domain for a message logged without one.
                if ((level & G_LOG_LEVEL_CRITICAL) && g_world)
                    g_world->criticals.push_back(std::string(domain ? domain : "") + ": " + (message ? message : ""));
                g_log_default_handler(domain, level, message, nullptr);
            },
            nullptr);
    }

    // Notes the address of every request that any of the windows' views
    // starts, subresources included.
    static void record_requests() {
        // The list belongs to the caller but the widgets in it do not, so g_list_free() at the end
        // frees the links alone.
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w; w = w->next) {
            // Toplevels also include windows without a web view, such as the tray icon's plug;
            // these two checks pass over them.
            if (!GTK_IS_BIN(w->data)) continue;
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
            if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
            g_signal_connect(child, "resource-load-started",
                             G_CALLBACK(+[](WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer) {
                                 if (g_world) g_world->requests.emplace_back(webkit_uri_request_get_uri(request));
                             }),
                             nullptr);
        }
        g_list_free(all);
    }

    // The program closes while the world is still there to take its last messages. Clearing the
    // pointer after the delete makes the handlers ignore what GLib logs later.
    void TearDown() override {
        if (!g_world) return;
        zorvu::testing::close_fixture_program(*g_world);
        delete g_world;
        g_world = nullptr;
    }
};

// Reads the nonce of the style-src directive alone: [^;]* cannot cross the semicolon that ends a
// directive, so a nonce in script-src is not taken for it. From "style-src 'self' 'nonce-0a1b';
// img-src data:" it gives "0a1b"; without a match it gives an empty string.
std::string nonce_of(const std::string& header) {
    std::smatch m;
    const std::regex re("style-src [^;]*'nonce-([0-9a-f]+)'");
    return std::regex_search(header, m, re) ? m[1].str() : "";
}

// The six windows other than main; with main they make the seven that
// all_windows_share_one_web_process counts.
constexpr const char* k_hidden_labels[] = {"receive", "settings", "qr-pairing", "transfer-history", "help", "send"};

// Asks for the page of every window, as a window's first show does.
void load_every_page() {
    // ASSERT_TRUE returns from this helper, not from the test that called it. A page that cannot
    // load marks the test as failed, but the test still runs on.
    for (const auto& w : g_world->app->windows()) ASSERT_TRUE(w->load_page()) << w->label();
}

// The hidden windows' pages wait while the shown page draws, until it says
// through the bridge that it is ready; then each loads from the app scheme.
TEST(gui, the_hidden_windows_pages_load_from_the_app_scheme_once_the_shown_page_is_ready) {
    // Waiting for main's own load first gives the check on the hidden windows a fixed starting
    // point.
    EXPECT_EQ(wait_for_report("main", "loaded"), "app://localhost/index.html");
    // The predicate is never true, so the main loop runs for the full 500 ms. A plain sleep would
    // stop the loop, and with it the loads this check watches for.
    pump_until([] { return false; }, 500ms); // time for a page that would load by itself
    for (const char* label : k_hidden_labels)
        EXPECT_EQ(report(label, "loaded"), nullptr) << label << " loaded before the shown page was ready";
    g_world->app->events().emit_to("main", "fixture-check", {{"check", "ready"}});
    EXPECT_EQ(wait_for_report("main", "ready"), (json{{"value", nullptr}}));
    for (const char* label : k_hidden_labels)
        EXPECT_EQ(wait_for_report(label, "loaded"), "app://localhost/index.html") << label;
}

TEST(gui, the_policy_runs_own_scripts_and_refuses_inline_code_and_style_attributes) {
    // The page reports its checks as one object, and several tests read that same report, each
    // looking at its own keys.
    const json& c = wait_for_report("main", "checks");
    ASSERT_TRUE(c.is_object()) << c.dump();
    EXPECT_EQ(c["href"], "app://localhost/index.html");
    EXPECT_EQ(c["secure"], true);
    EXPECT_EQ(c["uuid"], true);
    EXPECT_EQ(c["subtle"], true);
    EXPECT_EQ(c["inlineRan"], false) << "an inline script without a listed hash ran";
    EXPECT_EQ(c["handlerRan"], false) << "an inline event handler ran";
    EXPECT_EQ(c["styled"], "rgb(0, 128, 0)") << "the style element with the nonce";
    // Red is what the refused style would give. The check asks only that it was not applied,
    // whatever colour the element has instead; the same goes for the style attribute below.
    EXPECT_NE(c["unnonced"], "rgb(255, 0, 0)") << "a style element without the nonce";
    EXPECT_NE(c["attr"], "rgb(255, 0, 0)") << "a style attribute was applied";
    // A content policy refuses style attributes in markup but not properties that a script sets
    // through element.style, so this one must take effect.
    EXPECT_EQ(c["prop"], "rgb(0, 0, 255)") << "element.style";
    EXPECT_EQ(c["sheet"], "rgb(1, 2, 3)") << "the linked stylesheet";
    EXPECT_EQ(c["frozen"], true);
}

TEST(gui, without_the_web_process_extension_the_bridge_has_no_byte_channel) {
    // This executable has no extension folder beside it: the binary routes
    // are the app scheme's (the bridge's own request of a file on them:
    // requests_the_bridge_did_not_make_run_no_command).
    const json& c = wait_for_report("main", "checks");
    ASSERT_TRUE(c.is_object()) << c.dump();
    // The key must be there and hold null. A missing key would mean that the page never looked for
    // the channel, which is not the same result.
    EXPECT_TRUE(c.contains("byteChannel") && c["byteChannel"].is_null()) << c.dump();
    EXPECT_EQ(c["byteEntry"], false);
}

TEST(gui, each_page_response_carries_a_fresh_nonce) {
    const json& c = wait_for_report("main", "checks");
    ASSERT_TRUE(c.is_object()) << c.dump();
    // value() gives an empty string when the page reported no policy, so the searches below fail
    // with a readable message.
    const std::string csp1 = c.value("csp1", ""), csp2 = c.value("csp2", "");
    EXPECT_NE(csp1.find("default-src 'self'"), std::string::npos) << csp1;
    // A browser that understands hashes ignores 'unsafe-inline' once a hash stands in the same
    // directive. This is why the policy can list it while the unlisted inline script stays
    // blocked.
    EXPECT_NE(csp1.find("script-src 'self' 'unsafe-inline' 'sha256-"), std::string::npos) << csp1;
    EXPECT_FALSE(nonce_of(csp1).empty());
    EXPECT_NE(nonce_of(csp1), nonce_of(csp2));
    EXPECT_EQ(c["cssPolicy"], nullptr);
    EXPECT_EQ(c["cssType"], "text/css");
    // The page's own load had its own nonce, different from both fetches.
    const std::string page_nonce = c.value("pageNonce", "");
    // 32 hex digits are 16 bytes. The length check also rules out an empty page nonce, which would
    // pass the comparison below merely by differing.
    EXPECT_EQ(page_nonce.size(), 32u);
    EXPECT_NE(page_nonce, nonce_of(csp1));
}

TEST(gui, a_command_round_trip_and_the_standard_rejections) {
    const json& c = wait_for_report("main", "checks");
    ASSERT_TRUE(c.is_object()) << c.dump();
    // The text holds a closing script tag and a quote, which would break a reply pasted unescaped
    // into script source or markup. It must come back unchanged.
    EXPECT_EQ(c["echo"], (json{{"value", {{"x", 1}, {"text", "</script>\""}}}}));
    EXPECT_EQ(c["unknown"], (json{{"error", "command nope not found"}}));
    EXPECT_EQ(c["denied"], (json{{"error", "Command plugin:window|set_size not allowed by ACL"}}));
    EXPECT_EQ(c["version"], (json{{"value", "1.3.0"}}));
}

TEST(gui, a_frame_inside_the_page_gets_no_command_run) {
    const json& frame = wait_for_report("main", "frame");
    // The frame's answer arrives as JSON text inside a string; get<std::string>() throws on
    // another type, so the type is asserted first.
    ASSERT_TRUE(frame.is_string()) << frame.dump();
    // The frame sees the view's handler, but its message lacks the bridge's key.
    EXPECT_EQ(json::parse(frame.get<std::string>()), (json{{"ok", false}, {"error", "ipc refused: not an app page"}}));
    // The frame's refusal has already been reported at this point, so a missing "from-frame"
    // report means that its command did not run, not that it is late.
    EXPECT_EQ(report("main", "from-frame"), nullptr);
}

// Counts what GTK itself knows, so a window that opened without the app's window table noticing
// still shows up.
std::size_t toplevel_count() {
    GList* all = gtk_window_list_toplevels();
    const std::size_t n = g_list_length(all);
    g_list_free(all);
    return n;
}

// Searches for a part of the address. The callers end theirs with "?", so the route name has to
// stop there and a query has to follow.
bool requested(const std::string& part) {
    return std::any_of(g_world->requests.begin(), g_world->requests.end(),
                       [&](const std::string& uri) { return uri.find(part) != std::string::npos; });
}

TEST(gui, requests_the_bridge_did_not_make_run_no_command) {
    wait_for_report("main", "loaded");
    // The file and the clipboard text are set before the page makes its requests, so that a
    // command that ran would leave a visible change in them.
    zorvu::testing::write_file(g_world->home / "victim.txt", "still here");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, "before", -1);

    g_world->app->events().emit_to("main", "fixture-check", {{"check", "images"}});
    const json& images = wait_for_report("main", "images");
    ASSERT_TRUE(images.is_object()) << images.dump();
    // The counter-check: the bridge's request for this file succeeds, so the failure of the others
    // cannot come from a route that does not work at all.
    EXPECT_EQ(images["ownStatus"], 200) << "the bridge's own request for the same file";
    EXPECT_EQ(images["own"], "still here");
    EXPECT_EQ(images["elsewhere"], "ipc refused: not a binary route");
    // Each image asked the scheme (the view did not block it on its own).
    EXPECT_TRUE(requested("/__zorvu_ipc__/copy_to_clipboard?"));
    // %7C is the encoded "|" of the command name, as it stands in the address.
    EXPECT_TRUE(requested("/__zorvu_ipc__/plugin:fs%7Cremove?"));
    EXPECT_TRUE(requested("/__zorvu_ipc__/plugin:window%7Cclose?"));

    // Runs the main loop until the clipboard's owner answers, and returns a new string or null.
    // EXPECT_STREQ and g_free() both accept null.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    EXPECT_STREQ(text, "before") << "copy_to_clipboard ran";
    g_free(text);
    EXPECT_EQ(zorvu::testing::file_text(g_world->home / "victim.txt"), "still here") << "plugin:fs|remove ran";
    EXPECT_NE(g_world->app->get_window("send"), nullptr) << "plugin:window|close ran";
}

// A socket on the loopback interface that every refused address points
// at: a request that left the view would show up here.
class loopback_listener {
public:
    // Binds to port 0, which lets the kernel pick a free port, and reads the choice back with
    // getsockname(). If a step fails the port stays 0, which the test asserts against before it
    // uses the listener.
    loopback_listener() {
        // Non-blocking, so that accept() in requests() returns -1 when the queue is empty instead
        // of waiting for a connection.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
    }
    ~loopback_listener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int port() const { return m_port; }
    // The first line of each request made so far (or "(connection)" when
    // none arrived).
    std::vector<std::string> requests() {
        // The kernel completes connections into the listen queue by itself, so no thread has to
        // accept them while the page runs; this loop drains the queue afterwards. The list is
        // kept, so a later call returns the earlier requests too.
        while (true) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) break;
            char buffer[512] = {};
            // On Linux an accepted socket does not inherit the listener's non-blocking flag.
            // Without MSG_DONTWAIT a peer that connected and sent nothing would hang the test.
            const ssize_t n = ::recv(c, buffer, sizeof buffer - 1, MSG_DONTWAIT);
            const std::string text = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "(connection)";
            // Cuts at the first carriage return: "GET / HTTP/1.1\r\nHost: ..." becomes "GET /
            // HTTP/1.1". Text without one is kept whole, since substr() takes npos as "to the
            // end".
            m_requests.push_back(text.substr(0, text.find('\r')));
            ::close(c);
        }
        return m_requests;
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<std::string> m_requests;
};

TEST(gui, the_page_cannot_leave_the_app_origin_or_open_windows) {
    wait_for_report("main", "loaded");
    loopback_listener away;
    ASSERT_GT(away.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(away.port()) + "/";
    // Both counts are taken before the page tries anything, and compared again at the end.
    const std::size_t windows = g_world->app->windows().size(), toplevels = toplevel_count();

    auto main = g_world->app->get_window("main");
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(main->set_focus());
    // Showing a window takes effect through the main loop, so the click waits until the window is
    // visible and has a position to aim at.
    ASSERT_TRUE(
        pump_until([&] { return main->is_visible().ok() && *main->is_visible() && main->inner_position().ok(); }));
    g_world->app->events().emit_to("main", "fixture-check", {{"check", "leave"}, {"url", url}});
    // The page says that it is ready for the click; one sent earlier could be lost and "left"
    // would never come.
    ASSERT_EQ(wait_for_report("main", "leave-armed"), true);

    // A real click on the page, so that the tries carry a user gesture.
    const auto at = *main->inner_position();
    // Position and size are in physical pixels, and the sum is divided by the scale for the
    // pointer. At scale 2, x 200 and width 720 give (200 + 360) / 2 = 280, the same point as x 100
    // and width 360 at scale 1.
    const auto size = *main->inner_size();
    const double scale = *main->scale_factor();
    const std::string click = "xdotool mousemove " + std::to_string(static_cast<int>((at.x + size.width / 2) / scale)) +
                              " " + std::to_string(static_cast<int>((at.y + size.height / 2) / scale)) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    const json& left = wait_for_report("main", "left");
    ASSERT_TRUE(left.is_object()) << left.dump();
    EXPECT_EQ(left["trusted"], true);
    EXPECT_EQ(left["opened"], false) << "window.open gave a window";
    EXPECT_EQ(left["href"], "app://localhost/index.html");
    pump_until([] { return false; }, 500ms); // time for a late request to arrive

    EXPECT_EQ(away.requests(), std::vector<std::string>{}) << "requests left the view";
    // Goes over the requests of the whole run, not just this test's. rfind(prefix, 0) == 0 is true
    // only when the address starts with the prefix.
    for (const auto& uri : g_world->requests) {
        const bool local =
            uri.rfind("app://localhost/", 0) == 0 || uri.rfind("data:", 0) == 0 || uri.rfind("about:", 0) == 0;
        EXPECT_TRUE(local) << "the view requested " << uri;
    }
    EXPECT_EQ(g_world->app->windows().size(), windows);
    EXPECT_EQ(toplevel_count(), toplevels) << "a window opened";
}

TEST(gui, the_opener_takes_new_window_links_of_the_listed_schemes) {
    // True marks a link the opener took. Ctrl and Shift clicks count as new-window links; a plain
    // click, Alt, Meta and the middle button do not, and file links are refused by scheme. The
    // whole object is compared, so a missing or extra case fails too.
    const json& links = wait_for_report("main", "links");
    EXPECT_EQ(links, (json{{"httpsBlank", true},
                           {"mailtoBlank", true},
                           {"httpsCtrl", true},
                           {"httpsShift", true},
                           {"httpsPlain", false},
                           {"httpsBlankAlt", false},
                           {"httpsBlankMeta", false},
                           {"httpsBlankMiddle", false},
                           {"fileBlank", false}}));
}

TEST(gui, an_event_goes_from_one_window_to_another) {
    // The event comes from the receive window, whose page has to be loaded before it can send one.
    load_every_page();
    const json& event = wait_for_report("main", "event");
    EXPECT_EQ(event, (json{{"event", "ping"}, {"handler", 42}, {"payload", {{"from", "receive"}}}}));
}

TEST(gui, only_main_is_visible_and_sized_as_the_table_says) {
    wait_for_report("main", "loaded");
    // Needs main still shown, so this test stands before the tray tests, which hide and toggle it.
    for (const auto& w : g_world->app->windows()) {
        auto visible = w->is_visible();
        ASSERT_TRUE(visible);
        EXPECT_EQ(*visible, w->label() == "main") << w->label();
    }
    auto main = g_world->app->get_window("main");
    auto size = main->inner_size();
    ASSERT_TRUE(size);
    // The table's 360 by 645 are logical units. At scale 2 the window measures 720 by 1290; at
    // 1.25 the height, 806.25, is cut to 806 by the cast.
    const double scale = *main->scale_factor();
    EXPECT_EQ(*size,
              (shell::physical_size{static_cast<std::uint32_t>(360 * scale), static_cast<std::uint32_t>(645 * scale)}));
}

// What xprop says of `property` on the X window `xid`.
std::string x_property(unsigned long xid, const std::string& property) {
    // Runs xprop and returns all it printed, the last newline included, which the expected text in
    // the class test therefore has as well. The result is empty when the pipe cannot be opened.
    const std::string command = "xprop -id " + std::to_string(xid) + " " + property;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
    return out;
}

// The tray icon's window included: the notification area sorts its icons
// by their class.
TEST(gui, every_window_and_the_tray_icon_carry_the_identifier_as_their_class) {
    load_every_page();
    const std::string identifier = g_world->app->config().identifier;
    ASSERT_FALSE(identifier.empty());
    // WM_CLASS holds two strings, the instance name and the class name; both must be the
    // identifier.
    const std::string expected = "WM_CLASS(STRING) = \"" + identifier + "\", \"" + identifier + "\"\n";
    int windows = 0, plugs = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) {
        // A window that was never realized has no GdkWindow and so no X property to read; it is
        // skipped, not counted as a failure.
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w->data));
        if (!native || !GDK_IS_X11_WINDOW(native)) continue;
        const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
        EXPECT_EQ(x_property(gdk_x11_window_get_xid(native), "WM_CLASS"), expected)
            << (GTK_IS_PLUG(w->data) ? "the tray icon"
                : title              ? title
                                     : "(untitled)");
        plugs += GTK_IS_PLUG(w->data) ? 1 : 0;
        ++windows;
    }
    g_list_free(all);
    // Hidden windows get their X window when first shown; main is shown.
    EXPECT_GE(windows, 2);
    EXPECT_EQ(plugs, 1);
}

TEST(gui, the_tray_icon_is_embedded_and_a_left_click_reaches_the_handler) {
    wait_for_report("main", "loaded");
    auto* tray = g_world->app->tray_by_id("main-tray");
    ASSERT_NE(tray, nullptr);
    // Embedding alone is not enough: until the icon has been given its size, its width can be 1 or
    // less and the click would have no real middle to aim at.
    ASSERT_TRUE(pump_until([&] {
        auto g = tray->geometry();
        return tray->is_embedded() && g && std::get<shell::logical_size>(g->size).width > 1;
    })) << "the icon never got into the notification area";
    // Covers everything logged since SetUp, so a critical from an earlier test fails here as well.
    EXPECT_EQ(g_world->criticals, std::vector<std::string>{}) << "the icon got there without GTK refusing a call";
    const shell::rect where = *tray->geometry();
    const auto pos = std::get<shell::logical_position>(where.position);
    const auto size = std::get<shell::logical_size>(where.size);

    auto main = g_world->app->get_window("main");
    // Main is hidden first, so that its being visible later can only come from the click.
    ASSERT_TRUE(main->hide());
    auto anchor = g_world->app->state<zorvu::TrayAnchor>();
    ASSERT_NE(anchor, nullptr);
    // No click may have been recorded yet; otherwise the wait below would end at once on an old
    // anchor.
    ASSERT_FALSE(anchor->load());

    // The icon's geometry is logical already, so it is not divided by the scale as the click on
    // the page is. An icon at x 1000 with width 24 is clicked at 1012.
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
    // Compares the bottom edges, then the right ones. The unsigned sizes are cast first so that
    // the sums stay signed when a monitor lies at negative coordinates.
    EXPECT_LE(p.y + static_cast<std::int32_t>(outer.height),
              monitor->work_area.y + static_cast<std::int32_t>(monitor->work_area.height));
    EXPECT_LE(p.x + static_cast<std::int32_t>(outer.width),
              monitor->work_area.x + static_cast<std::int32_t>(monitor->work_area.width));
}

// Processes of `comm` whose parent is this process.
int children_named(const std::string& comm) {
    // Reads /proc/<pid>/stat, where a line looks like "812 (name) S 640 ...": the name in
    // brackets, the state, then the parent's id. Grandchildren are not counted.
    int n = 0;
    const std::string self = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        // Entries that are not processes have no such line, and a process can end between the
        // listing and the read; both are passed over.
        if (!in || !std::getline(in, stat)) continue;
        // A process name can itself hold spaces and brackets, so it runs from the first "(" to the
        // last ")". Splitting the line at spaces would misplace the parent's id.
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
    load_every_page();
    // All seven pages must have loaded before the count, or a second web process could still be on
    // its way.
    for (const char* label : {"main", "receive", "settings", "qr-pairing", "transfer-history", "help", "send"})
        wait_for_report(label, "loaded");
    EXPECT_EQ(g_world->app->windows().size(), 7u);
    EXPECT_EQ(children_named("WebKitWebProces"), 1); // the kernel keeps 15 characters of the name
}

// The shared objects this process has mapped whose file name holds `part`.
std::vector<std::string> mapped(const std::string& part) {
    // Takes the name after the last slash, so a folder that holds `part` does not match. Mappings
    // without a path are skipped, and a library mapped in several segments is listed once.
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string name = line.substr(slash + 1);
        if (name.find(part) != std::string::npos && std::find(found.begin(), found.end(), name) == found.end())
            found.push_back(name);
    }
    return found;
}

TEST(gui, views_drawn_without_gl_load_no_gl_driver_into_the_program) {
    // The first web process has started and shown its page: WebKit's look
    // for a render node, and GDK's for GL visuals, would have loaded Mesa's
    // driver (and its LLVM) by now.
    EXPECT_EQ(wait_for_report("main", "loaded"), "app://localhost/index.html");
    EXPECT_EQ(children_named("WebKitWebProces"), 1);
    // Looks at this process's own mappings, not at those of the web process.
    EXPECT_EQ(mapped("_dri.so"), std::vector<std::string>{});
    EXPECT_EQ(mapped("libLLVM"), std::vector<std::string>{});
}

// Counts a mapped popup toplevel as a menu, so any other popup on screen would answer true as
// well.
bool menu_shown() {
    bool shown = false;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next)
        if (gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_POPUP &&
            gtk_widget_get_mapped(GTK_WIDGET(w->data)))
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
    // Earlier tests may have left main shown or hidden, so the test expects a change and not a
    // fixed state.
    const bool was_visible = *main->is_visible();
    ASSERT_EQ(std::system((move + " click 1").c_str()), 0);
    // Once the visibility has flipped the click has been handled, so the check for no menu does
    // not merely come too early.
    ASSERT_TRUE(pump_until([&] { return *main->is_visible() != was_visible; }));
    EXPECT_FALSE(menu_shown());
    // The button is only pressed here, and the menu is looked for while it is held. The release
    // comes later, together with the Escape that closes the menu.
    ASSERT_EQ(std::system((move + " mousedown 3").c_str()), 0);
    EXPECT_TRUE(pump_until(menu_shown, 5s));
    ASSERT_EQ(std::system("xdotool mouseup 3 key Escape"), 0);
    EXPECT_TRUE(pump_until([] { return !menu_shown(); }, 5s));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new gui_environment);
    // Googletest owns the environment registered above and deletes it itself, so nothing is freed
    // here.
    return RUN_ALL_TESTS();
}
