/*
 * Exposes window queries and operations to pages. Most commands are rows of one table, each a
 * small function that gets an already found window and answers the call itself; a shared wrapper
 * finds that window by label and rejects the call when there is none. Results pass through two
 * helpers, one for values and one for plain success, so that failures are reported alike.
 * Desktop-wide questions about monitors, cursor and theme use the same path, and only the listing
 * of all windows stands outside it.
 */
#include "shell/builtins/window/window_plugin.hpp"

#include "shell/core/app.hpp"

namespace shell {

namespace {

nlohmann::json size_json(physical_size s) { return {{"width", s.width}, {"height", s.height}}; }
nlohmann::json position_json(physical_position p) { return {{"x", p.x}, {"y", p.y}}; }
nlohmann::json flag_json(bool v) { return nlohmann::json(v); }
// No monitor becomes JSON null and not an error, so a page can tell "none" from a failed query.
nlohmann::json maybe_monitor_json(const std::optional<monitor>& m) { return m ? monitor_json(*m) : nlohmann::json(); }

// The window named by `label`, the caller's own when the call names none.
result<std::shared_ptr<window>> target_window(const invocation& call) {
    // A label that cannot be read is an error of its own and does not fall back to the caller's
    // window; only an absent one does.
    auto label = read_optional_arg<std::string>(call, "label");
    if (!label) return label.take_error();
    const std::string name = label->value_or(call.window_label);
    if (auto w = call.app->get_window(name)) return w;
    return make_error("window", "window `" + name + "` not found");
}

// Answers with a query's value, or its error.
template <class T, class Convert>
void answer(invocation& call, result<T> value, Convert convert) {
    // On failure `convert` is not called, as there is no value to give it. Each path answers the
    // call exactly once.
    if (!value) return call.responder.reject(value.err().message);
    call.responder.resolve(convert(*value));
}

// Answers null once an operation is done, or its error.
void done(invocation& call, noresult r) {
    if (!r) return call.responder.reject(r.err().message);
    call.responder.resolve(nullptr);
}

// The commands on a window, one function each: `w` is the one the call names.
void show(invocation& c, window& w) { done(c, w.show()); }
// The operation runs first, as the argument of `done`, so the answer reflects its outcome.
void hide(invocation& c, window& w) { done(c, w.hide()); }
void set_focus(invocation& c, window& w) { done(c, w.set_focus()); }
void close(invocation& c, window& w) { done(c, w.close()); }
void toggle_maximize(invocation& c, window& w) { done(c, w.toggle_maximize()); }

// The argument is read before the window is touched, so a missing or wrong `value` leaves the
// title as it was.
void set_title(invocation& c, window& w) {
    auto value = read_arg<std::string>(c, "value");
    if (!value) return c.responder.reject(value.err());
    done(c, w.set_title(*value));
}

void title(invocation& c, window& w) {
    answer(c, w.title(), [](const std::string& t) { return nlohmann::json(t); });
}
void is_visible(invocation& c, window& w) { answer(c, w.is_visible(), flag_json); }
void is_focused(invocation& c, window& w) { answer(c, w.is_focused(), flag_json); }
void is_maximized(invocation& c, window& w) { answer(c, w.is_maximized(), flag_json); }
void is_minimized(invocation& c, window& w) { answer(c, w.is_minimized(), flag_json); }
void is_fullscreen(invocation& c, window& w) { answer(c, w.is_fullscreen(), flag_json); }

// Flags fixed when the window was made.
void is_decorated(invocation& c, window& w) { c.responder.resolve(w.options().decorations); }
// Read from the options kept with the window, not from the desktop, so these answers have no error
// case.
void is_resizable(invocation& c, window& w) { c.responder.resolve(w.options().resizable); }
void is_maximizable(invocation& c, window& w) { c.responder.resolve(w.options().maximizable); }
void is_minimizable(invocation& c, window& w) { c.responder.resolve(w.options().minimizable); }
void is_closable(invocation& c, window& w) { c.responder.resolve(w.options().closable); }
void is_always_on_top(invocation& c, window& w) { c.responder.resolve(w.options().always_on_top); }
// The answer is fixed; the window is still looked up first, so an unknown label is rejected here
// too.
void is_enabled(invocation& c, window&) { c.responder.resolve(true); }

void inner_size(invocation& c, window& w) { answer(c, w.inner_size(), size_json); }
void outer_size(invocation& c, window& w) { answer(c, w.outer_size(), size_json); }
void inner_position(invocation& c, window& w) { answer(c, w.inner_position(), position_json); }
void outer_position(invocation& c, window& w) { answer(c, w.outer_position(), position_json); }
// The lambda turns the plain number into the JSON value that `answer` resolves with.
void scale_factor(invocation& c, window& w) {
    answer(c, w.scale_factor(), [](double s) { return nlohmann::json(s); });
}
// Two kinds of absence are possible: a failed query rejects the call, while a window on no monitor
// answers null.
void current_monitor(invocation& c, window& w) { answer(c, w.current_monitor(), maybe_monitor_json); }

// What the desktop tells, asked through a window like the rest.
void primary_monitor(invocation& c, window&) {
    c.responder.resolve(maybe_monitor_json(c.app->platform().primary_monitor()));
}

// Starts as an explicit array so that a desktop reporting no monitors answers [] and not null.
void available_monitors(invocation& c, window&) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& m : c.app->platform().monitors()) all.push_back(monitor_json(m));
    c.responder.resolve(std::move(all));
}

// Coordinates are read one after the other, so a call lacking both is rejected for `x`. A point
// outside every monitor answers null when the platform finds none.
void monitor_from_point(invocation& c, window&) {
    auto x = read_arg<double>(c, "x");
    if (!x) return c.responder.reject(x.err());
    auto y = read_arg<double>(c, "y");
    if (!y) return c.responder.reject(y.err());
    c.responder.resolve(maybe_monitor_json(c.app->platform().monitor_from_point(*x, *y)));
}

void cursor_position(invocation& c, window&) { answer(c, c.app->platform().cursor_position(), position_json); }

// Only two answers exist: whatever is not the dark theme is reported as "light".
void theme_of(invocation& c, window&) {
    c.responder.resolve(c.app->platform().theme() == theme::dark ? "dark" : "light");
}

using window_op = void (*)(invocation&, window&);

// One row of the command table. The views point at string literals, which live as long as the
// program, so the table needs no storage of its own.
struct window_command {
    std::string_view name;
    std::string_view permission;
    window_op op;
};

// Each name must be unique within the plug-in. The permission is "allow-" and the name with dashes
// for underscores: "set_focus" needs "allow-set-focus". A new row needs a function with the
// `window_op` signature that answers the call on every path.
constexpr window_command k_window_commands[] = {
    {"show", "allow-show", show},
    {"hide", "allow-hide", hide},
    {"set_focus", "allow-set-focus", set_focus},
    {"close", "allow-close", close},
    {"internal_toggle_maximize", "allow-internal-toggle-maximize", toggle_maximize},
    {"set_title", "allow-set-title", set_title},
    {"title", "allow-title", title},
    {"is_visible", "allow-is-visible", is_visible},
    {"is_focused", "allow-is-focused", is_focused},
    {"is_maximized", "allow-is-maximized", is_maximized},
    {"is_minimized", "allow-is-minimized", is_minimized},
    {"is_fullscreen", "allow-is-fullscreen", is_fullscreen},
    {"is_decorated", "allow-is-decorated", is_decorated},
    {"is_resizable", "allow-is-resizable", is_resizable},
    {"is_maximizable", "allow-is-maximizable", is_maximizable},
    {"is_minimizable", "allow-is-minimizable", is_minimizable},
    {"is_closable", "allow-is-closable", is_closable},
    {"is_always_on_top", "allow-is-always-on-top", is_always_on_top},
    {"is_enabled", "allow-is-enabled", is_enabled},
    {"inner_size", "allow-inner-size", inner_size},
    {"outer_size", "allow-outer-size", outer_size},
    {"inner_position", "allow-inner-position", inner_position},
    {"outer_position", "allow-outer-position", outer_position},
    {"scale_factor", "allow-scale-factor", scale_factor},
    {"current_monitor", "allow-current-monitor", current_monitor},
    {"primary_monitor", "allow-primary-monitor", primary_monitor},
    {"available_monitors", "allow-available-monitors", available_monitors},
    {"monitor_from_point", "allow-monitor-from-point", monitor_from_point},
    {"cursor_position", "allow-cursor-position", cursor_position},
    {"theme", "allow-theme", theme_of},
};

// A command on the window the call names: refused when there is none.
command_handler on_window(window_op op) {
    // `op` is captured by value, since the handler outlives this function and runs on later calls.
    return [op](invocation call) {
        auto w = target_window(call);
        if (!w) return call.responder.reject(w.err().message);
        // `w` shares ownership of the window until the operation returns, so closing it cannot
        // free it while its own method is still running.
        op(call, **w);
    };
}

// Registered apart from the table because it names no window and so must not fail on a label.
void get_all_windows(invocation call) {
    nlohmann::json labels = nlohmann::json::array();
    for (const auto& w : call.app->windows()) labels.push_back(w->label());
    call.responder.resolve(std::move(labels));
}

} // namespace

// The nested braces become JSON objects because each inner list is a pair starting with a text. A
// monitor without a name gets null there, so the field is present either way; the work area has
// the same shape as the monitor's own position and size.
nlohmann::json monitor_json(const monitor& m) {
    return {{"name", m.name ? nlohmann::json(*m.name) : nlohmann::json()},
            {"position", {{"x", m.area.x}, {"y", m.area.y}}},
            {"size", {{"width", m.area.width}, {"height", m.area.height}}},
            {"workArea",
             {{"position", {{"x", m.work_area.x}, {"y", m.work_area.y}}},
              {"size", {{"width", m.work_area.width}, {"height", m.work_area.height}}}}},
            {"scaleFactor", m.scale_factor}};
}

window_plugin::window_plugin() : plugin("window") {
    // The views are turned into strings for registration, and each plain function is wrapped so
    // that it gets its window looked up.
    for (const auto& c : k_window_commands)
        add_command(std::string(c.name), std::string(c.permission), on_window(c.op));
    add_command("get_all_windows", "allow-get-all-windows", get_all_windows);
}

} // namespace shell
