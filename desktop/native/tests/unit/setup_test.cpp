/*
 * Launches the application on a fake platform and checks what the launch leaves behind: a tray
 * icon with its menu, close handlers that hide some windows, and a shared `TrayAnchor`. In each
 * test `fake` stands for the desktop, recording platform calls in a log and injecting clicks,
 * closes and menu choices, while `app` gives access to managed state, assets and windows.
 * `launched` is checked before the tray or a window is used, because a failed launch leaves no
 * tray to look at. Tests that compare the whole log clear it first, so that it holds just the
 * calls of the step under test.
 */
#include "support.hpp"

#include "lib/tray_popover.hpp"

#include "shell/core/image.hpp"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;
using zorvu::testing::make_fake_app;

TEST(setup_app, builds_the_tray_icon_with_its_menu) {
    auto f = make_fake_app({.load_every_page = false}); // the launch as it is, the tray last
    ASSERT_TRUE(f.launched) << f.launched.err().message;
    const auto* tray = f.fake->tray("main-tray");
    ASSERT_NE(tray, nullptr);
    // This has to be an assertion that ends the test, since the lines below index the entries and
    // a shorter menu would be read past its end.
    ASSERT_EQ(tray->options.menu.size(), 3u);
    using kind = shell::menu_entry_options::kind;
    EXPECT_EQ(tray->options.menu[0].type, kind::item);
    EXPECT_EQ(tray->options.menu[0].id, "settings");
    EXPECT_EQ(tray->options.menu[0].label, "Settings...");
    EXPECT_EQ(tray->options.menu[1].type, kind::separator);
    EXPECT_EQ(tray->options.menu[2].id, "quit");
    EXPECT_EQ(tray->options.menu[2].label, "Quit");
    for (const auto& e : tray->options.menu) {
        EXPECT_TRUE(e.enabled);
        EXPECT_FALSE(e.accelerator);
    }
    EXPECT_FALSE(tray->options.show_menu_on_left_click);
    EXPECT_FALSE(tray->options.tooltip);
    EXPECT_FALSE(tray->options.title);
    // With page loading turned off nothing is logged after the tray, so the last entry shows that
    // the launch creates it as its final platform call.
    EXPECT_EQ(f.fake->log().back(), "create_tray main-tray");

    auto anchor = f.app->state<zorvu::TrayAnchor>();
    ASSERT_NE(anchor, nullptr);
    // The anchor is managed from the launch on but holds no rectangle yet.
    EXPECT_FALSE(anchor->load());
}

TEST(setup_app, the_tray_icon_is_the_front_ends_logo) {
    auto f = make_fake_app({.assets = &zorvu_frontend_assets});
    ASSERT_TRUE(f.launched) << f.launched.err().message;
    const auto& icon = f.fake->tray("main-tray")->options.icon;
    EXPECT_EQ(icon.width, 512u);
    EXPECT_EQ(icon.height, 512u);
    const auto logo = f.app->assets().get("/logo.png");
    ASSERT_TRUE(logo);
    const auto decoded = shell::decode_png(*logo);
    ASSERT_TRUE(decoded);
    // Pixel equality with the decoded asset also shows that the icon is passed on unscaled.
    EXPECT_EQ(icon.pixels, decoded->pixels);
}

TEST(setup_app, secondary_windows_hide_instead_of_closing) {
    auto f = make_fake_app();
    ASSERT_TRUE(f.launched);
    for (const char* label : {"receive", "settings", "help", "transfer-history"}) {
        SCOPED_TRACE(label);
        auto w = f.fake->window(label);
        // Set by hand so that the hidden state checked below can only come from the close.
        w.state().visible = true;
        // `user_close` answers whether the window really closed; false means that a handler kept
        // it.
        EXPECT_FALSE(w.user_close());
        EXPECT_FALSE(w.state().visible);
        EXPECT_TRUE(f.fake->has_window(label));
        // Shown again, it is the same page: nothing reloaded it.
        EXPECT_EQ(w.state().page_url, "app://localhost/index.html");
    }
    // A failed hide leaves the window open and visible.
    auto help = f.fake->window("help");
    help.state().visible = true;
    // The failure is tied to the `help` label, so the hide calls of other windows are not
    // affected.
    f.fake->fail("hide", "busy", 1, "help");
    EXPECT_FALSE(help.user_close());
    EXPECT_TRUE(help.state().visible);
    // Windows without the handler are left to their page and the defaults.
    EXPECT_TRUE(f.fake->window("send").user_close());
    EXPECT_TRUE(f.fake->window("qr-pairing").user_close());
}

TEST(setup_app, a_listening_page_hears_the_close_its_window_hid_on) {
    // The receive page lets go of the content it shows when it hears the
    // close; the host's handler hides the window all the same.
    auto f = make_fake_app();
    ASSERT_TRUE(f.launched);
    auto receive = f.fake->window("receive");
    // The page registers through its own `invoke`, and the handler number 7 it gives here comes
    // back in the delivery checked below.
    auto r = receive.invoke("plugin:event|listen", {{"event", "zorvu://close-requested"}, {"handler", 7}});
    ASSERT_EQ(r.at("ok"), true) << r.dump();
    receive.state().visible = true;
    EXPECT_FALSE(receive.user_close());
    EXPECT_FALSE(receive.state().visible);
    EXPECT_TRUE(f.fake->has_window("receive"));
    EXPECT_EQ(zorvu::testing::deliveries(receive),
              std::vector<json>{json({{"event", "zorvu://close-requested"}, {"handler", 7}, {"payload", nullptr}})});
    // A window its page does not listen on hears nothing and only hides.
    auto settings = f.fake->window("settings");
    EXPECT_FALSE(settings.user_close());
    EXPECT_TRUE(zorvu::testing::deliveries(settings).empty());
}

TEST(setup_app, missing_windows_are_skipped) {
    auto f = make_fake_app({.edit_config = [](json& cfg) {
        auto& windows = cfg["app"]["windows"];
        // `remove_if` moves the kept entries to the front and `erase` cuts off the rest. This
        // takes away one window that gets a close handler and the one that a tray click works on.
        windows.erase(std::remove_if(windows.begin(), windows.end(),
                                     [](const json& w) { return w["label"] == "receive" || w["label"] == "main"; }),
                      windows.end());
    }});
    ASSERT_TRUE(f.launched) << f.launched.err().message;
    EXPECT_NE(f.fake->tray("main-tray"), nullptr);
    EXPECT_FALSE(f.fake->window("settings").user_close());
    // A click without `main` changes nothing.
    f.fake->tray_click(shell::mouse_button::left, shell::button_state::up,
                       {shell::physical_position{10, 10}, shell::physical_size{24, 24}});
    // The same kind of click with `main` present would record the icon's rectangle; here the
    // anchor stays empty.
    EXPECT_FALSE(f.app->state<zorvu::TrayAnchor>()->load());
}

TEST(setup_app, reports_what_it_cannot_build) {
    auto no_tray = make_fake_app(
        {.prepare_platform = [](shell::fake::platform& p) { p.fail("create_tray", "no notification area"); }});
    ASSERT_FALSE(no_tray.launched);
    // The platform's own message comes through the launch unchanged.
    EXPECT_EQ(no_tray.launched.err().message, "no notification area");

    auto bad_logo = make_fake_app({.provider = [] {
        return std::make_unique<zorvu::testing::patched_assets>(
            std::map<std::string, std::vector<std::uint8_t>>{{"/logo.png", {0x89, 'P', 'N', 'G', 0, 1, 2}}});
    }});
    ASSERT_FALSE(bad_logo.launched);
    EXPECT_EQ(bad_logo.launched.err().message, "failed to decode embedded tray icon");
    // The logo is decoded before the tray is created, so a bad image leaves no half-built icon.
    EXPECT_EQ(bad_logo.fake->tray(), nullptr);
}

TEST(setup_app, a_trayanchor_managed_before_stays) {
    auto earlier = std::make_shared<zorvu::TrayAnchor>();
    auto f = make_fake_app({.launch = false});
    f.app->manage<zorvu::TrayAnchor>(earlier);
    ASSERT_TRUE(f.app->launch());
    // Pointer equality: the launch keeps the instance managed earlier, and whoever already holds
    // it goes on sharing state with the application.
    EXPECT_EQ(f.app->state<zorvu::TrayAnchor>(), earlier);
}

TEST(tray_menu, quit_exits_with_zero_and_settings_shows_the_settings_window) {
    auto f = make_fake_app();
    ASSERT_TRUE(f.launched);
    f.fake->clear_log();
    f.fake->menu_click("settings");
    // The order matters: the window is shown first and then given the focus.
    EXPECT_EQ(f.fake->log(), (std::vector<std::string>{"show settings", "set_focus settings"}));
    f.fake->clear_log();
    // Ids are matched exactly, so a different case or a trailing space selects nothing.
    f.fake->menu_click("Settings");
    f.fake->menu_click("quit ");
    f.fake->menu_click("QUIT");
    EXPECT_TRUE(f.fake->log().empty());
    EXPECT_FALSE(f.fake->exit_code());
    f.fake->menu_click("quit");
    // The exit code is empty until `quit` is chosen, which tells "not asked to exit" apart from an
    // exit with 0.
    EXPECT_EQ(f.fake->exit_code(), 0);
}

TEST(tray_menu, settings_without_its_window_does_nothing) {
    auto f = make_fake_app();
    ASSERT_TRUE(f.launched);
    // Destroying the window directly goes past the close handler, which would have kept it alive
    // and hidden.
    f.app->get_window("settings")->destroy();
    f.fake->clear_log();
    f.fake->menu_click("settings");
    EXPECT_TRUE(f.fake->log().empty());
}

} // namespace
