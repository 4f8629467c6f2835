/*
 * Resizes the main, help and settings windows to sizes given in logical pixels. Each request
 * passes through frame_size, which refuses impossible values and trims oversized ones. The main
 * popover takes the result directly and is then placed under the stored tray rectangle, while the
 * other two go through set_outer_size, which takes the window's frame off first.
 */
#include "commands/frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zorvu {

namespace {

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Falls back to 1.0 when the scale is unreadable, zero, negative or not finite, so callers can
// divide by it.
double scale_of(const shell::window& window) {
    const auto scale = window.scale_factor();
    return scale && *scale > 0 && std::isfinite(*scale) ? *scale : 1.0;
}

// Sets the outer size by taking the window's frame (outer less inner size)
// off the request: the platform sizes a window's content.
shell::noresult set_outer_size(shell::window& window, shell::logical_size outer) {
    const auto outside = window.outer_size();
    if (!outside) return outside.err();
    const auto inside = window.inner_size();
    if (!inside) return inside.err();
    const double scale = scale_of(window);
    // With outer width 1640, inner 1600 and scale 2, the frame is 20 logical pixels, so a request
    // for 820 sets a content width of 800. Converting to double before subtracting lets an inner
    // size above the outer one go negative, which max turns into 0.
    const double frame_width = std::max(0.0, (double(outside->width) - double(inside->width)) / scale);
    const double frame_height = std::max(0.0, (double(outside->height) - double(inside->height)) / scale);
    return window.set_size({outer.width - frame_width, outer.height - frame_height});
}

shell::noresult sync_outer_frame(shell::app& application, std::string_view label, std::string_view missing,
                                 double width, double height) {
    auto window = application.get_window(label);
    if (!window) return shell::make_error("window", std::string(missing));
    auto size = frame_size(*window, width, height);
    if (!size) return size.take_error();
    return set_outer_size(*window, *size);
}

} // namespace

shell::result<shell::logical_size> frame_size(const shell::window& window, double width, double height) {
    // NaN would pass the <= 0 tests, so finiteness is tested as well.
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
        return shell::make_error("invalid_size", "invalid frame size " + number(width) + " x " + number(height) +
                                                     ": width and height must be finite and positive");
    // The limit is in physical pixels: at scale 2 a side may be 16383.5 logical pixels, and 20000
    // is cut to that.
    const double largest = k_largest_frame_side / scale_of(window);
    return shell::logical_size{std::min(width, largest), std::min(height, largest)};
}

shell::noresult sync_main_popover_frame(shell::app& application, TrayAnchor& anchor, double width, double height) {
    auto main = application.get_window("main");
    if (!main) return shell::make_error("window", std::string(k_main_window_missing));
    auto size = frame_size(*main, width, height);
    if (!size) return size.take_error();
    // The popover has no frame: its outer size is the size set here.
    if (auto resized = main->set_size(*size); !resized) return resized;
    // The lock is held only to copy the rectangle out.
    auto stored = anchor.load_checked();
    if (!stored) return stored.take_error();
    // No tray click has stored a rectangle yet: the new size stands and the call succeeds without
    // moving the window.
    if (!*stored) return {};
    return anchor_popover_to_tray(*main, **stored, *size);
}

shell::noresult sync_help_window_frame(shell::app& application, double width, double height) {
    return sync_outer_frame(application, "help", k_help_window_missing, width, height);
}

shell::noresult sync_settings_window_frame(shell::app& application, double width, double height) {
    return sync_outer_frame(application, "settings", k_settings_window_missing, width, height);
}

} // namespace zorvu
