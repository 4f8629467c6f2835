/*
 * Shows, places and hides the popover window `main` in answer to tray clicks, later starts and
 * focus changes. Both ways of showing it go through present_popover, which stores a grace deadline
 * that hide_popover_on_blur reads before it hides. The rectangle of each placed show is kept in
 * the anchor, for a later start when the tray gives no geometry. Placement is worked out in
 * physical pixels.
 */
#include "lib/tray_popover.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zorvu {

namespace {

// Limits the value before the cast, since casting a double outside the target's range is
// undefined. 2.5 gives 3 and -2.5 gives -3.
std::int32_t round_i32(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v); // half away from zero
    if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

std::uint32_t round_u32(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r <= 0) return 0;
    if (r >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// Signed 32-bit arithmetic that wraps on overflow.
std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Shows and focuses `main` with a fresh grace deadline, first placed under
// `icon` (kept as the anchor) when there is one.
void present_popover(shell::window& main, std::optional<shell::rect> icon, BlurGraceDeadline& deadline,
                     TrayAnchor& anchor) {
    // Stored before the window is shown, so a focus loss during the show already falls in the
    // grace period.
    deadline.store(main.app().now() + BLUR_GRACE_PERIOD);
    if (icon) {
        anchor.store(*icon);
        (void)anchor_popover_to_tray(main, *icon);
    }
    (void)main.show();
    (void)main.set_focus();
}

} // namespace

// Position and size are converted independently, as one may be logical and the other physical. A
// logical x of 10.5 at scale 1.5 is 15.75, so 16.
shell::physical_rect to_physical(const shell::rect& r, double scale) {
    shell::physical_rect out;
    if (const auto* p = std::get_if<shell::physical_position>(&r.position)) {
        out.x = p->x;
        out.y = p->y;
    } else {
        const auto& l = std::get<shell::logical_position>(r.position);
        out.x = round_i32(l.x * scale);
        out.y = round_i32(l.y * scale);
    }
    if (const auto* s = std::get_if<shell::physical_size>(&r.size)) {
        out.width = s->width;
        out.height = s->height;
    } else {
        const auto& l = std::get<shell::logical_size>(r.size);
        out.width = round_u32(l.width * scale);
        out.height = round_u32(l.height * scale);
    }
    return out;
}

shell::noresult anchor_popover_to_tray(shell::window& main, const shell::rect& tray_rect,
                                       std::optional<shell::logical_size> size_just_set) {
    const auto scale = main.scale_factor();
    // An unknown scale counts as 1, while an unknown outer size ends the placement with its error.
    const double factor = scale ? *scale : 1.0;
    const auto outer = main.outer_size();
    if (!outer) return outer.err();
    std::int64_t ww = outer->width;
    std::int64_t wh = outer->height;
    if (size_just_set) {
        // The frame (outer less inner size) is the same before and after.
        const auto inner = main.inner_size();
        if (!inner) return inner.err();
        // With a new logical width of 400 at factor 2 and a stale outer width of 620 over an inner
        // 600, the result is 800 + 20 = 820.
        ww = round_u32(size_just_set->width * factor) + std::max<std::int64_t>(0, ww - inner->width);
        wh = round_u32(size_just_set->height * factor) + std::max<std::int64_t>(0, wh - inner->height);
    }

    const shell::physical_rect t = to_physical(tray_rect, factor);
    // An icon at x 1000, 24 wide, with a window 400 wide gives 1000 + 12 - 200 = 812. The sums are
    // done in 64 bits and then wrapped.
    std::int32_t x = wrap(static_cast<std::int64_t>(t.x) + t.width / 2 - ww / 2);
    std::int32_t y = wrap(static_cast<std::int64_t>(t.y) + t.height + 4);

    const double cx = t.x + t.width * 0.5;
    const double cy = t.y + t.height * 0.5;
    // When no monitor holds the centre, the position stays unlimited.
    if (const auto m = main.app().platform().monitor_from_point(cx, cy)) {
        const auto& wa = m->work_area;
        // Never less than the work area's left edge, so a window wider than the area starts there.
        // For an area from 0 to 1920 and a window of 400 the limit is 1520, and an x of 1692
        // becomes 1520.
        const std::int32_t max_x = std::max<std::int32_t>(wa.x, wrap(static_cast<std::int64_t>(wa.x) + wa.width - ww));
        const std::int32_t max_y = std::max<std::int32_t>(wa.y, wrap(static_cast<std::int64_t>(wa.y) + wa.height - wh));
        x = x < wa.x ? wa.x : std::min(x, max_x);
        y = y < wa.y ? wa.y : std::min(y, max_y);
    }
    return main.set_position({x, y});
}

void toggle_popover_from_tray(shell::tray_icon& tray, const shell::tray_event& event, BlurGraceDeadline& deadline,
                              TrayAnchor& anchor) {
    // Reacting to the press as well would toggle twice in one click.
    if (event.kind != shell::tray_event_kind::click || event.button != shell::mouse_button::left ||
        event.state != shell::button_state::up)
        return;
    auto main = tray.app().get_window("main");
    if (!main) return;
    const auto visible = main->is_visible();
    // A failed visibility query counts as hidden, so the click shows the window.
    if (visible && *visible) {
        (void)main->hide();
        return;
    }
    present_popover(*main, event.rect, deadline, anchor);
}

void show_popover_for_start(shell::app& application, BlurGraceDeadline& deadline, TrayAnchor& anchor) {
    auto main = application.get_window("main");
    if (!main) return;
    const auto visible = main->is_visible();
    if (visible && *visible) {
        deadline.store(application.now() + BLUR_GRACE_PERIOD);
        (void)main->set_focus();
        return;
    }
    const shell::tray_icon* tray = application.tray_by_id(k_tray_id);
    std::optional<shell::rect> icon = tray ? tray->geometry() : std::nullopt;
    // With no stored rectangle either, the window is shown without being moved.
    if (!icon) icon = anchor.load();
    present_popover(*main, icon, deadline, anchor);
}

void handle_tray_menu(shell::app& application, std::string_view item_id) {
    if (item_id == "quit") {
        application.exit(0);
    } else if (item_id == "settings") {
        if (auto settings = application.get_window("settings")) {
            (void)settings->show();
            (void)settings->set_focus();
        }
    }
}

void hide_popover_on_blur(shell::window& main, const shell::window_event& event, BlurGraceDeadline& deadline) {
    if (event.type != shell::window_event_type::focus_changed || event.focused) return;
    // No stored deadline means no grace. After a show at 0 ms, a loss at 300 ms is ignored and one
    // at 500 ms hides; an ignored loss is not taken up again when the period ends.
    const bool in_grace =
        deadline.with([&](std::optional<shell::instant>& until) { return until && main.app().now() < *until; });
    if (in_grace) return;
    (void)main.hide();
}

void hide_on_close(shell::window& window, shell::window_event& event) {
    if (event.type != shell::window_event_type::close_requested) return;
    // Keeps the window in existence, so that it can be shown again later.
    event.prevent_close();
    (void)window.hide();
}

} // namespace zorvu
