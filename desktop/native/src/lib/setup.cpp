/*
 * Builds the tray icon with its menu and connects window events to the handlers in tray_popover.
 * One BlurGraceDeadline and one TrayAnchor are made per setup and shared by pointer, so the
 * deadline that a tray click stores is the one the blur handler of `main` checks. An error from
 * the menu, the icon or the tray ends the setup before window handlers are added.
 */
#include "lib/setup.hpp"

#include "lib/tray_popover.hpp"

#include "shell/core/image.hpp"

#include <array>
#include <memory>

namespace zorvu {

namespace {

// The tray icon is the front end's own logo: the same bytes as /logo.png.
shell::result<shell::rgba_image> tray_icon_image(const shell::app& application) {
    // A missing asset and a PNG that does not decode give the same error.
    const auto png = application.assets().get("/logo.png");
    if (!png) return shell::make_error("tray_icon", "failed to decode embedded tray icon");
    auto image = shell::decode_png(*png);
    if (!image) return shell::make_error("tray_icon", "failed to decode embedded tray icon");
    return image;
}

void add_hide_on_close(shell::app& application, std::string_view label) {
    if (auto w = application.get_window(label))
        w->add_event_handler([](shell::window& win, shell::window_event& event) { hide_on_close(win, event); });
}

// Settings..., a separator, Quit.
shell::result<shell::menu> tray_menu() {
    // The ids must match those handle_tray_menu compares with. The list given to menu::create sets
    // the order shown, not the order of creation here.
    auto quit = shell::menu_item::create("quit", "Quit", true, std::nullopt);
    if (!quit) return quit.take_error();
    auto settings = shell::menu_item::create("settings", "Settings...", true, std::nullopt);
    if (!settings) return settings.take_error();
    auto separator = shell::menu_separator::create();
    if (!separator) return separator.take_error();
    return shell::menu::create({std::move(*settings), std::move(*separator), std::move(*quit)});
}

// The tray icon: a click toggles the popover beside it, its menu has the
// program's entries.
shell::result<shell::tray_options> tray_options_of(const shell::app& application,
                                                   std::shared_ptr<BlurGraceDeadline> deadline,
                                                   std::shared_ptr<TrayAnchor> anchor) {
    auto menu = tray_menu();
    if (!menu) return menu.take_error();
    auto icon = tray_icon_image(application);
    if (!icon) return icon.take_error();
    shell::tray_options tray;
    tray.id = std::string(k_tray_id);
    tray.icon = std::move(*icon);
    tray.menu = std::move(*menu);
    tray.show_menu_on_left_click = false;
    // The handler runs after this function has returned, so it holds its own shared pointers to
    // both values.
    tray.on_tray_event = [deadline, anchor](shell::tray_icon& icon_, const shell::tray_event& event) {
        toggle_popover_from_tray(icon_, event, *deadline, *anchor);
    };
    tray.on_menu_event = [](shell::app& app_, std::string_view id) { handle_tray_menu(app_, id); };
    return tray;
}

void hide_main_on_blur(shell::app& application, std::shared_ptr<BlurGraceDeadline> deadline) {
    auto main = application.get_window("main");
    if (!main) return;
    // The window keeps this handler, so a shared pointer captured in it would make the window keep
    // itself alive.
    std::weak_ptr<shell::window> handle = main;
    main->add_event_handler([handle, deadline](shell::window&, shell::window_event& event) {
        if (auto popover = handle.lock()) hide_popover_on_blur(*popover, event, *deadline);
    });
}

} // namespace

shell::noresult setup_app(shell::app& application) {
    auto deadline = std::make_shared<BlurGraceDeadline>();
    auto anchor = std::make_shared<TrayAnchor>();
    auto tray = tray_options_of(application, deadline, anchor);
    if (!tray) return tray.take_error();
    // Managed under their own types, which is how handle_later_start finds them; until both are
    // there it shows no popover.
    application.manage<TrayAnchor>(anchor);
    application.manage<BlurGraceDeadline>(deadline);
    if (auto created = application.create_tray(std::move(*tray)); !created) return created.take_error();
    hide_main_on_blur(application, deadline);
    for (std::string_view label : std::array<std::string_view, 4>{"receive", "settings", "help", "transfer-history"})
        add_hide_on_close(application, label);
    return {};
}

} // namespace zorvu
