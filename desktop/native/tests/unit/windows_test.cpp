/*
 * Launches the app on a fake platform and checks its windows from the outside: how they are made,
 * when their pages load, and what the pages may ask for. `k_table` is the expected set, in
 * creation order, and several tests compare labels or counts with it. Pages speak to the host
 * through invoke(), whose JSON reply has `ok` with a `value` or an `error`. The loading tests read
 * the fake's log and turn `load_every_page` off, so that the release of the hidden pages can be
 * watched. The last tests create windows at run time, with good and bad options, and show what a
 * window outside the capability is refused.
 */
#include "support.hpp"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;
using zorvu::testing::make_fake_app;

struct row {
    const char* label;
    const char* title;
    double width, height;
    // Set both or neither: the test looks at min_width alone before it reads the two of them.
    std::optional<double> min_width, min_height;
    bool visible;
    bool framed; // decorations, opaque, task-bar button
    bool resizable;
};

// The order counts: labels are compared as a list, and the hidden pages load in this order. A
// window added to the program needs a row here, a label in `k_hidden_labels` if it starts hidden,
// and a new count in bad_create_test.
const row k_table[] = {
    {"main", "Zorvu", 360, 645, {}, {}, true, false, false},
    {"receive", "Received Content", 420, 580, {}, {}, false, true, false},
    {"settings", "Settings", 520, 480, 400, 280, false, true, true},
    {"qr-pairing", "QR Code", 400, 640, {}, {}, false, true, true},
    {"transfer-history", "Transfer History", 420, 580, 360, 400, false, true, true},
    {"help", "Help Center", 480, 720, 360, 280, false, true, true},
    {"send", "Send", 420, 640, 380, 520, false, true, true},
};

TEST(window_table, creates_the_seven_windows_in_order_with_their_flags) {
    auto f = make_fake_app({.program_builder = false}); // windows only, no setup hook
    ASSERT_TRUE(f.launched);
    std::vector<std::string> labels;
    for (const auto& r : k_table) labels.push_back(r.label);
    EXPECT_EQ(f.fake->window_labels(), labels);

    for (const auto& r : k_table) {
        SCOPED_TRACE(r.label);
        const auto& s = f.fake->window(r.label).state();
        EXPECT_EQ(s.options.title, r.title);
        EXPECT_EQ(s.options.inner_size, (shell::logical_size{r.width, r.height}));
        // A row without a minimum must leave the option unset; a minimum of zero would not pass.
        if (r.min_width) {
            ASSERT_TRUE(s.options.min_size);
            EXPECT_EQ(*s.options.min_size, (shell::logical_size{*r.min_width, *r.min_height}));
        } else {
            EXPECT_FALSE(s.options.min_size);
        }
        EXPECT_FALSE(s.options.max_size);
        EXPECT_FALSE(s.options.position);
        EXPECT_EQ(s.visible, r.visible);
        EXPECT_EQ(s.options.decorations, r.framed);
        // Four options hang on the one flag: an unframed window such as `main` has no decorations,
        // is transparent, stays on top and has no task-bar button.
        EXPECT_EQ(s.options.transparent, !r.framed);
        EXPECT_EQ(s.options.always_on_top, !r.framed);
        EXPECT_EQ(s.options.skip_taskbar, !r.framed);
        EXPECT_EQ(s.options.resizable, r.resizable);
        // A window of fixed size can be neither maximized nor minimized, but it can still be
        // closed.
        EXPECT_EQ(s.options.maximizable, r.resizable);
        EXPECT_EQ(s.options.minimizable, r.resizable);
        EXPECT_TRUE(s.options.closable);
        EXPECT_TRUE(s.options.focus);
        EXPECT_FALSE(s.options.center);
        EXPECT_EQ(s.options.url, "app://localhost/index.html");
        EXPECT_EQ(s.page_url, "app://localhost/index.html");
        ASSERT_NE(s.options.icon, nullptr);
        EXPECT_EQ(s.options.icon->width, 16u);
        EXPECT_EQ(s.options.icon->pixels.size(), 1024u);
        // The bridge first, then the opener's link-click script.
        ASSERT_EQ(s.options.user_scripts.size(), 1u) << "bare builder: only the bridge";
        EXPECT_NE(s.options.user_scripts[0].find("__ZORVU_IPC__"), std::string::npos);
        // The key in the script must be the one in this same window's options, so a script built
        // for another window would not do.
        EXPECT_NE(s.options.user_scripts[0].find(s.options.bridge_key), std::string::npos);
    }
    EXPECT_EQ(f.fake->window("main").invoke("plugin:window|get_all_windows").at("value"), json(labels));
}

// The pages of the table's windows, in the order they asked for them.
std::vector<std::string> page_loads(const zorvu::testing::fake_app& f) {
    std::vector<std::string> out;
    // Keeps the entries that begin with "load_page " and cuts off those ten characters: "load_page
    // main" gives "main". A page that loads twice appears twice, which is how the tests notice it.
    for (const auto& entry : f.fake->log())
        if (entry.rfind("load_page ", 0) == 0) out.push_back(entry.substr(10));
    return out;
}

const std::vector<std::string> k_hidden_labels = {"receive",          "settings", "qr-pairing",
                                                  "transfer-history", "help",     "send"};

// Every window of the table gets its page at start: the popover's at once,
// the hidden ones once the popover's page says it has drawn its first
// complete view (the shell's page-ready message), so that they do not
// compete with it; or, when no such word comes, a fixed time after the
// launch. Nothing else lets them go, and nothing loads twice.
TEST(window_table, the_hidden_windows_load_their_pages_after_the_popover_is_ready_or_after_a_deadline) {
    using labels = std::vector<std::string>;
    // Serves as the creation order and as the order of loading, which agree as long as `main`
    // comes first and `k_hidden_labels` follows the table.
    labels all{"main"};
    all.insert(all.end(), k_hidden_labels.begin(), k_hidden_labels.end());
    const auto just_short = shell::app::k_hidden_pages_deadline - std::chrono::milliseconds(1);
    struct step_case {
        const char* name;
        // Returns void because the ASSERT macros leave the function they stand in with a plain
        // return. A failed one ends only this step; the checks after it in the loop still run.
        std::function<void(zorvu::testing::fake_app&)> act;
        labels loads;
    };
    // The message has no arguments: the host goes by the window that sent it.
    const auto ready = [](zorvu::testing::fake_app& f, const char* label) {
        EXPECT_EQ(f.fake->window(label).invoke("zorvu://page-ready"), (json{{"ok", true}, {"value", nullptr}}));
    };
    const step_case cases[] = {
        {"the popover says it is ready", [&](auto& f) { ready(f, "main"); }, all},
        {"the popover says it twice",
         [&](auto& f) {
             ready(f, "main");
             ready(f, "main");
         },
         all},
        {"a window shown early says it is ready",
         [&](auto& f) {
             // Showing a hidden window loads its page at once. Its ready message is accepted, but
             // it does not release the others, since only the popover's does that.
             ASSERT_TRUE(f.app->get_window("send")->show());
             ready(f, "send");
         },
         labels{"main", "send"}},
        {"a hidden window says so before its page is there",
         [&](auto& f) { EXPECT_EQ(f.fake->window("help").invoke("zorvu://page-ready").at("ok"), false); },
         labels{"main"}},
        {"no word, just short of the deadline",
         [&](auto& f) {
             f.fake->advance(just_short);
             // Runs the work that is waiting after the clock moved, so that a page released a
             // millisecond too early would show in the log.
             f.fake->run_pending();
         },
         labels{"main"}},
        {"no word, and the deadline passes",
         [&](auto& f) {
             f.fake->advance(shell::app::k_hidden_pages_deadline);
             f.fake->run_pending();
         },
         all},
        {"the popover is ready, then the deadline passes",
         [&](auto& f) {
             ready(f, "main");
             // Far beyond the deadline, to show that it does nothing more once the popover has
             // released the pages.
             f.fake->advance(std::chrono::hours(24));
             f.fake->run_pending();
         },
         all},
        {"a window shown early, then the popover is ready",
         [&](auto& f) {
             ASSERT_TRUE(f.app->get_window("help")->show());
             // `help` is already loaded and is passed over; the remaining five follow in table
             // order behind it.
             ready(f, "main");
         },
         labels{"main", "help", "receive", "settings", "qr-pairing", "transfer-history", "send"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new app, because a release cannot be undone. With `load_every_page`
        // off, the popover's page is the only one loaded after the launch.
        auto f = make_fake_app({.load_every_page = false});
        ASSERT_TRUE(f.launched);
        EXPECT_EQ(f.fake->window_labels(), all) << "every window exists by label from the start";
        EXPECT_EQ(page_loads(f), labels{"main"});
        c.act(f);
        EXPECT_EQ(page_loads(f), c.loads);
        for (const auto& label : c.loads)
            EXPECT_EQ(f.fake->window(label).state().page_url, "app://localhost/index.html") << label;
    }
}

// Without a shown window nothing would ever say it is ready: every page
// loads at once.
TEST(window_table, without_a_shown_window_every_page_loads_at_once) {
    auto f = make_fake_app({.edit_config =
                                [](json& config) {
                                    // Changes the configuration before the launch, so that `main`
                                    // starts hidden as well and nobody is left to send the ready
                                    // message.
                                    for (auto& row : config["app"]["windows"]) row["visible"] = false;
                                },
                            .load_every_page = false});
    ASSERT_TRUE(f.launched);
    EXPECT_EQ(page_loads(f).size(), std::size(k_table));
}

// What is sent to a window before its page listens waits for it, in order:
// before its page loads, while it loads, and after it loaded but before
// its window class listens; a first show before the popover is ready loads
// the page at once.
TEST(window_table, events_to_a_window_wait_for_its_page_to_listen) {
    auto f = make_fake_app({.load_every_page = false});
    ASSERT_TRUE(f.launched);
    auto main = f.fake->window("main");
    // Sends through the popover's page, the way one window of the program addresses another, and
    // not through the host's event object.
    const auto emit_to = [&](const char* target, const char* event, json payload) {
        EXPECT_EQ(
            main.invoke("plugin:event|emit_to", {{"target", target}, {"event", event}, {"payload", payload}}).at("ok"),
            true);
    };
    // The three transfers differ only in their id, so that the order of delivery can be read from
    // the payloads: t1 is sent before the page loads, t2 after it, and t3 once it listens.
    emit_to("receive", "transfer-incoming", {{"transferId", "t1"}});
    emit_to("transfer-history", "transfer-history-open", json::object());
    EXPECT_EQ(page_loads(f), std::vector<std::string>{"main"}) << "an event waits for the page; it does not load it";

    ASSERT_EQ(main.invoke("zorvu://page-ready").at("ok"), true);
    EXPECT_EQ(page_loads(f).size(), std::size(k_table));
    emit_to("receive", "transfer-incoming", {{"transferId", "t2"}});
    // Loading the page does not empty the queue; t1 and t2 both wait for the listen call.
    EXPECT_EQ(f.app->events().queued("receive", "transfer-incoming"), 2u) << "loaded, but not listening yet";

    auto receive = f.fake->window("receive");
    // The number 4 is the page's own handle for its callback, and each delivery must carry it
    // back.
    ASSERT_EQ(receive.invoke("plugin:event|listen", {{"event", "transfer-incoming"}, {"handler", 4}}).at("ok"), true);
    const auto delivery = [](const char* id) {
        return json{{"event", "transfer-incoming"}, {"handler", 4}, {"payload", {{"transferId", id}}}};
    };
    // Listening hands over what was queued, oldest first, before anything newer arrives.
    EXPECT_EQ(zorvu::testing::deliveries(receive), (std::vector<json>{delivery("t1"), delivery("t2")}));
    emit_to("receive", "transfer-incoming", {{"transferId", "t3"}});
    EXPECT_EQ(zorvu::testing::deliveries(receive).back(), delivery("t3"));
    // Queues are kept for each window and event: this window never listened, so its event still
    // waits although `receive` has emptied its own.
    EXPECT_EQ(f.app->events().queued("transfer-history", "transfer-history-open"), 1u);

    // Shown, hidden and shown again: the page stays; nothing loads twice.
    ASSERT_EQ(main.invoke("plugin:window|show", {{"label", "receive"}}).at("ok"), true);
    ASSERT_EQ(main.invoke("plugin:window|hide", {{"label", "receive"}}).at("ok"), true);
    ASSERT_EQ(main.invoke("plugin:window|show", {{"label", "receive"}}).at("ok"), true);
    // The tray menu is a second way to show a window, and it must not load the page again either.
    f.fake->menu_click("settings");
    EXPECT_TRUE(f.fake->window("settings").state().visible);
    EXPECT_EQ(page_loads(f).size(), std::size(k_table));
}

TEST(window_table, the_programs_pages_get_the_opener_link_script) {
    auto f = make_fake_app();
    ASSERT_TRUE(f.launched);
    const auto& scripts = f.fake->window("help").state().options.user_scripts;
    // The bridge, then the plug-ins' scripts in registration order: the dialog plug-in's, the opener's.
    ASSERT_EQ(scripts.size(), 3u);
    // These are searches in the script text; the scripts are not run here. A rewrite that keeps
    // the behaviour but changes the wording, such as other quotes around _blank, fails the test.
    EXPECT_NE(scripts[1].find("window.alert"), std::string::npos);
    EXPECT_NE(scripts[2].find("plugin:opener|open_url"), std::string::npos);
    EXPECT_NE(scripts[2].find("'_blank'"), std::string::npos);
    EXPECT_NE(scripts[2].find("event.defaultPrevented"), std::string::npos);
}

TEST(window_table, a_window_that_cannot_be_made_stops_the_rest_and_the_setup) {
    auto f = make_fake_app(
        {.prepare_platform = [](shell::fake::platform& p) { p.fail("create_window", "no display", 1, "settings"); }});
    // `settings` is third in the table, so the two windows before it are already made. They are
    // left standing, and the launch reports the platform's own message.
    ASSERT_FALSE(f.launched);
    EXPECT_EQ(f.launched.err().message, "no display");
    EXPECT_EQ(f.fake->window_labels(), (std::vector<std::string>{"main", "receive"}));
    EXPECT_EQ(f.fake->tray(), nullptr) << "the setup hook did not run";
}

TEST(window_commands, answer_in_physical_pixels) {
    auto f = make_fake_app({.prepare_platform = [](shell::fake::platform& p) {
        // Two monitors with different scales, the primary one on the right, so that a mix-up of
        // the current monitor, the primary one and the first in the list would show.
        p.set_monitors({shell::monitor{"left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, false},
                        shell::monitor{"right", {1920, 0, 2560, 1440}, {1920, 32, 2560, 1408}, 2.0, true}});
    }});
    ASSERT_TRUE(f.launched);
    auto& help = f.fake->window("help").state();
    // The inner size scales from 480 x 720 to 960 x 1440. The frame is already physical and is
    // added as it is: 1440 + 60 = 1500, where a scaled frame would give 1560.
    help.scale = 2.0;
    help.frame = {0, 60};
    // Puts the window on the right monitor, which spans x from 1920 to 4480.
    help.position = {2000, 100};
    auto main = f.fake->window("main");
    EXPECT_EQ(main.invoke("plugin:window|inner_size", {{"label", "help"}}).at("value"),
              (json{{"width", 960}, {"height", 1440}}));
    EXPECT_EQ(main.invoke("plugin:window|outer_size", {{"label", "help"}}).at("value"),
              (json{{"width", 960}, {"height", 1500}}));
    EXPECT_EQ(main.invoke("plugin:window|scale_factor", {{"label", "help"}}).at("value"), 2.0);
    const json right = {
        {"name", "right"},
        {"position", {{"x", 1920}, {"y", 0}}},
        {"size", {{"width", 2560}, {"height", 1440}}},
        {"workArea", {{"position", {{"x", 1920}, {"y", 32}}}, {"size", {{"width", 2560}, {"height", 1408}}}}},
        {"scaleFactor", 2.0}};
    EXPECT_EQ(main.invoke("plugin:window|current_monitor", {{"label", "help"}}).at("value"), right);
    EXPECT_EQ(main.invoke("plugin:window|primary_monitor", {{"label", "help"}}).at("value"), right);
    EXPECT_EQ(main.invoke("plugin:window|available_monitors", {{"label", "main"}}).at("value").size(), 2u);
    // 1920 + 2560 = 4480 is the first column past the right monitor, so the answer is null; 4479
    // would be the last one inside.
    EXPECT_EQ(
        main.invoke("plugin:window|monitor_from_point", {{"label", "main"}, {"x", 4480.0}, {"y", 10.0}}).at("value"),
        nullptr)
        << "the right edge lies outside: strict containment";
    EXPECT_EQ(main.invoke("plugin:window|is_decorated", {{"label", "main"}}).at("value"), false);
    EXPECT_EQ(main.invoke("plugin:window|is_resizable", {{"label", "settings"}}).at("value"), true);
    EXPECT_EQ(main.invoke("plugin:window|is_visible", {{"label", "settings"}}).at("value"), false);
    EXPECT_EQ(main.invoke("plugin:window|title", {{"label", "nope"}}).at("error"), "window `nope` not found");

    // The same question was answered a moment ago; this time the platform fails once, and the page
    // must get an error, not `false`.
    f.fake->fail("is_visible", "gone", 1, "settings");
    EXPECT_EQ(main.invoke("plugin:window|is_visible", {{"label", "settings"}}).at("error"), "gone");
}

TEST(webview_create, makes_a_window_the_capability_covers) {
    auto f = make_fake_app();
    ASSERT_TRUE(f.launched);
    auto main = f.fake->window("main");
    const json options = {{"label", "auth"},
                          {"url", "/?authWindowMode=sign-up"},
                          {"title", "Zorvu — Create account"},
                          {"width", 440},
                          {"height", 520},
                          {"minWidth", 360},
                          {"minHeight", 440},
                          {"center", true},
                          {"visible", false}};
    EXPECT_EQ(main.invoke("plugin:webview|create_webview_window", {{"options", options}}),
              (json{{"ok", true}, {"value", nullptr}}));
    auto auth = f.fake->window("auth");
    // The path is joined to the app's own origin, and the query is kept.
    EXPECT_EQ(auth.state().page_url, "app://localhost/?authWindowMode=sign-up");
    EXPECT_EQ(auth.state().options.title, "Zorvu — Create account");
    EXPECT_FALSE(auth.state().visible);

    // The sign-in window may use the capability like the others.
    EXPECT_EQ(auth.invoke("plugin:window|set_title", {{"label", "auth"}, {"value", "Zorvu — Sign in"}}).at("ok"), true);
    // `title` is the current one, while `options.title` keeps what the window was created with.
    EXPECT_EQ(auth.state().title, "Zorvu — Sign in");
    // The window closes itself here, and its label must be gone afterwards.
    EXPECT_EQ(auth.invoke("plugin:window|close", {{"label", "auth"}}).at("ok"), true);
    EXPECT_FALSE(f.fake->has_window("auth"));
}

struct bad_create {
    const char* name;
    json options;
    // Only a part of the message, which the test searches for in the reply.
    const char* error;
};

class bad_create_test : public ::testing::TestWithParam<bad_create> {};

TEST_P(bad_create_test, is_reported_as_an_error) {
    auto f = make_fake_app();
    ASSERT_TRUE(f.launched);
    auto r = f.fake->window("main").invoke("plugin:webview|create_webview_window", {{"options", GetParam().options}});
    EXPECT_EQ(r.at("ok"), false);
    EXPECT_NE(r.at("error").get<std::string>().find(GetParam().error), std::string::npos) << r.dump();
    // A refused request must leave no half-made window behind: the seven of the table remain.
    EXPECT_EQ(f.fake->window_labels().size(), 7u);
}

// Each case has a single fault. The three bad addresses fail in different ways: another scheme and
// host, a script, and the app's own scheme with another host. The last case leaves the address
// out, which is allowed, so that the error comes from the width given as text.
INSTANTIATE_TEST_SUITE_P(
    options, bad_create_test,
    ::testing::Values(
        bad_create{"duplicate", {{"label", "send"}, {"url", "/"}}, "a window with label `send` already exists"},
        bad_create{"bad_label", {{"label", "a b"}, {"url", "/"}}, "invalid window label `a b`"},
        bad_create{"remote_url", {{"label", "x"}, {"url", "https://evil.example/"}}, "is not an app path"},
        bad_create{"script_url", {{"label", "x"}, {"url", "javascript:alert(1)"}}, "is not an app path"},
        bad_create{"other_host", {{"label", "x"}, {"url", "app://elsewhere/"}}, "is not an app path"},
        bad_create{"typed", {{"label", "x"}, {"width", "wide"}}, "`width` must be a number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(webview_create, a_window_outside_the_capability_gets_no_plugin_command) {
    // Declared before `f`, because the handler keeps a reference to it for as long as the app
    // lives.
    bool routed = false;
    auto f = make_fake_app({.edit_builder = [&](shell::builder& b) {
        b.invoke_handler([&](shell::invocation& call) {
            // Returning false says that the command is not this handler's; a handler that returns
            // true must have answered through the responder.
            if (call.command != "show_notification") return false;
            routed = true;
            call.responder.resolve(nullptr);
            return true;
        });
    }});
    ASSERT_TRUE(f.launched);
    ASSERT_EQ(f.fake->window("main")
                  .invoke("plugin:webview|create_webview_window", {{"options", {{"label", "stranger"}}}})
                  .at("ok"),
              true);
    auto stranger = f.fake->window("stranger");
    // The refusal covers commands of plug-ins. The program's own command, sent next from the same
    // window, reaches the handler, so creating a window with a new label gives it those commands
    // but no plug-in.
    EXPECT_EQ(stranger.invoke("plugin:app|version").at("error"), "Command plugin:app|version not allowed by ACL");
    EXPECT_EQ(stranger.invoke("show_notification", {{"title", "t"}, {"body", "b"}}).at("ok"), true);
    EXPECT_TRUE(routed);
}

} // namespace
