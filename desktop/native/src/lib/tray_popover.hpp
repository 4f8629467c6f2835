#pragma once

#include "lib/shared_value.hpp"

#include "shell/core/app.hpp"
#include "shell/core/tray.hpp"
#include "shell/core/window.hpp"
#include "shell/platform/types.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace zorvu {

// How long after a show by the tray a focus loss does not hide the popover.
inline constexpr std::chrono::milliseconds BLUR_GRACE_PERIOD{500};

// The program's tray icon.
inline constexpr std::string_view k_tray_id = "main-tray";

// The tray icon's rectangle from the click that last showed the popover,
// exactly as the tray reported it. Managed state of the application.
struct TrayAnchor : shared_value<shell::rect> {};
// The end of the grace period after the last show by the tray.
struct BlurGraceDeadline : shared_value<shell::instant> {};

// Tray icon events: the release of a left click toggles `main` (a hide, or
// a show placed under the icon, with a fresh grace deadline). Everything
// else does nothing; window failures are ignored.
void toggle_popover_from_tray(shell::tray_icon& tray, const shell::tray_event& event, BlurGraceDeadline& deadline,
                              TrayAnchor& anchor);

// A later start of the program shows `main` as a click on the tray icon
// does (placed under the icon when the tray has placed it, else under the
// rectangle of the last show, with a fresh grace deadline), but never hides
// it: shown already, it stays where it is and takes the focus.
void show_popover_for_start(shell::app& application, BlurGraceDeadline& deadline, TrayAnchor& anchor);

// Tray menu: "quit" exits with code 0, "settings" shows and focuses the
// settings window; other ids do nothing.
void handle_tray_menu(shell::app& application, std::string_view item_id);

// `main` losing the focus hides it, unless within the grace period.
void hide_popover_on_blur(shell::window& main, const shell::window_event& event, BlurGraceDeadline& deadline);

// A close request is refused and the window hidden instead.
void hide_on_close(shell::window& window, shell::window_event& event);

// Places `main` centred 4 px under the tray rectangle, inside the work area
// of the monitor that holds the rectangle's centre. `size_just_set` is a
// logical size given to the window a moment ago: a desktop applies a
// resize later, so the outer size is then worked out from it and the
// window's frame instead of being read back stale.
shell::noresult anchor_popover_to_tray(shell::window& main, const shell::rect& tray_rect,
                                       std::optional<shell::logical_size> size_just_set = std::nullopt);

// The rectangle in physical pixels at `scale` (logical parts multiplied and
// rounded half away from zero, kept in range; NaN gives 0).
shell::physical_rect to_physical(const shell::rect& r, double scale);

} // namespace zorvu
