#pragma once

#include "lib/tray_popover.hpp"

#include "shell/core/app.hpp"
#include "shell/ground/result.hpp"

#include <string_view>

namespace zorvu {

inline constexpr std::string_view k_main_window_missing = "main webview window not found";
inline constexpr std::string_view k_settings_window_missing = "settings webview window not found";
inline constexpr std::string_view k_help_window_missing = "help webview window not found";

// The longest side, in pixels, of a window the desktop's windowing system
// can make (its sizes are 16-bit signed numbers).
inline constexpr double k_largest_frame_side = 32767;

// A size a frame command accepts: finite and positive, each side at most
// k_largest_frame_side pixels (in the window's logical pixels). This only
// keeps sizes no window can have away from the platform: how tall a
// window is, and its cap at the work area, the page decides
// (desktop/src/window-fit.ts) before it sends the size.
shell::result<shell::logical_size> frame_size(const shell::window& window, double width, double height);

// sync_main_popover_frame: `main` takes the logical size width x height
// and, once a tray click has stored a rectangle in `anchor`, is placed
// under it again. Neither shows nor focuses the window.
shell::noresult sync_main_popover_frame(shell::app& application, TrayAnchor& anchor, double width, double height);

// sync_help_window_frame / sync_settings_window_frame: the window's outer
// size, frame included, becomes width x height logical pixels; it does not
// move.
shell::noresult sync_help_window_frame(shell::app& application, double width, double height);
shell::noresult sync_settings_window_frame(shell::app& application, double width, double height);

} // namespace zorvu
