#include "shell/builtins/window/window_plugin.hpp"

#include "shell/core/app.hpp"

namespace shell {

namespace {

nlohmann::json size_json(physical_size s) { return {{"width", s.width}, {"height", s.height}}; }
nlohmann::json position_json(physical_position p) { return {{"x", p.x}, {"y", p.y}}; }

// The window named by `label`, the caller's own when the call names none.
result<std::shared_ptr<window>> target_window(const invocation& call) {
    auto label = read_optional_arg<std::string>(call, "label");
    if (!label) return label.take_error();
    const std::string name = label->value_or(call.window_label);
    if (auto w = call.app->get_window(name)) return w;
    return make_error("window", "window `" + name + "` not found");
}

// Answers with a query's value, or its error.
template <class T, class Convert>
void answer(invocation& call, result<T> value, Convert convert) {
    if (!value) return call.responder.reject(value.err().message);
    call.responder.resolve(convert(*value));
}

using window_op = std::function<void(invocation&, window&)>;

} // namespace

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
    auto on_window = [this](std::string name, std::string permission, window_op op) {
        add_command(std::move(name), std::move(permission), [op = std::move(op)](invocation call) {
            auto w = target_window(call);
            if (!w) return call.responder.reject(w.err().message);
            op(call, **w);
        });
    };
    auto done = [](invocation& call, noresult r) {
        if (!r) return call.responder.reject(r.err().message);
        call.responder.resolve(nullptr);
    };
    auto flag = [](bool v) { return nlohmann::json(v); };

    on_window("show", "allow-show", [done](invocation& c, window& w) { done(c, w.show()); });
    on_window("hide", "allow-hide", [done](invocation& c, window& w) { done(c, w.hide()); });
    on_window("set_focus", "allow-set-focus", [done](invocation& c, window& w) { done(c, w.set_focus()); });
    on_window("close", "allow-close", [done](invocation& c, window& w) { done(c, w.close()); });
    on_window("internal_toggle_maximize", "allow-internal-toggle-maximize",
              [done](invocation& c, window& w) { done(c, w.toggle_maximize()); });
    on_window("set_title", "allow-set-title", [done](invocation& c, window& w) {
        auto value = read_arg<std::string>(c, "value");
        if (!value) return c.responder.reject(value.err().message, failure_kind::bad_request);
        done(c, w.set_title(*value));
    });
    on_window("title", "allow-title", [](invocation& c, window& w) {
        answer(c, w.title(), [](const std::string& t) { return nlohmann::json(t); });
    });
    on_window("is_visible", "allow-is-visible", [flag](invocation& c, window& w) { answer(c, w.is_visible(), flag); });
    on_window("is_focused", "allow-is-focused", [flag](invocation& c, window& w) { answer(c, w.is_focused(), flag); });
    on_window("is_maximized", "allow-is-maximized",
              [flag](invocation& c, window& w) { answer(c, w.is_maximized(), flag); });
    on_window("is_minimized", "allow-is-minimized",
              [flag](invocation& c, window& w) { answer(c, w.is_minimized(), flag); });
    on_window("is_fullscreen", "allow-is-fullscreen",
              [flag](invocation& c, window& w) { answer(c, w.is_fullscreen(), flag); });
    // Flags fixed when the window was made.
    on_window("is_decorated", "allow-is-decorated",
              [](invocation& c, window& w) { c.responder.resolve(w.options().decorations); });
    on_window("is_resizable", "allow-is-resizable",
              [](invocation& c, window& w) { c.responder.resolve(w.options().resizable); });
    on_window("is_maximizable", "allow-is-maximizable",
              [](invocation& c, window& w) { c.responder.resolve(w.options().maximizable); });
    on_window("is_minimizable", "allow-is-minimizable",
              [](invocation& c, window& w) { c.responder.resolve(w.options().minimizable); });
    on_window("is_closable", "allow-is-closable",
              [](invocation& c, window& w) { c.responder.resolve(w.options().closable); });
    on_window("is_always_on_top", "allow-is-always-on-top",
              [](invocation& c, window& w) { c.responder.resolve(w.options().always_on_top); });
    on_window("is_enabled", "allow-is-enabled", [](invocation& c, window&) { c.responder.resolve(true); });
    on_window("inner_size", "allow-inner-size", [](invocation& c, window& w) { answer(c, w.inner_size(), size_json); });
    on_window("outer_size", "allow-outer-size", [](invocation& c, window& w) { answer(c, w.outer_size(), size_json); });
    on_window("inner_position", "allow-inner-position",
              [](invocation& c, window& w) { answer(c, w.inner_position(), position_json); });
    on_window("outer_position", "allow-outer-position",
              [](invocation& c, window& w) { answer(c, w.outer_position(), position_json); });
    on_window("scale_factor", "allow-scale-factor",
              [](invocation& c, window& w) { answer(c, w.scale_factor(), [](double s) { return nlohmann::json(s); }); });
    on_window("current_monitor", "allow-current-monitor", [](invocation& c, window& w) {
        answer(c, w.current_monitor(), [](const std::optional<monitor>& m) {
            return m ? monitor_json(*m) : nlohmann::json();
        });
    });
    on_window("primary_monitor", "allow-primary-monitor", [](invocation& c, window&) {
        const auto m = c.app->platform().primary_monitor();
        c.responder.resolve(m ? monitor_json(*m) : nlohmann::json());
    });
    on_window("available_monitors", "allow-available-monitors", [](invocation& c, window&) {
        nlohmann::json all = nlohmann::json::array();
        for (const auto& m : c.app->platform().monitors()) all.push_back(monitor_json(m));
        c.responder.resolve(std::move(all));
    });
    on_window("monitor_from_point", "allow-monitor-from-point", [](invocation& c, window&) {
        auto x = read_arg<double>(c, "x");
        if (!x) return c.responder.reject(x.err().message, failure_kind::bad_request);
        auto y = read_arg<double>(c, "y");
        if (!y) return c.responder.reject(y.err().message, failure_kind::bad_request);
        const auto m = c.app->platform().monitor_from_point(*x, *y);
        c.responder.resolve(m ? monitor_json(*m) : nlohmann::json());
    });
    on_window("cursor_position", "allow-cursor-position", [](invocation& c, window&) {
        answer(c, c.app->platform().cursor_position(), position_json);
    });
    on_window("theme", "allow-theme", [](invocation& c, window&) {
        c.responder.resolve(c.app->platform().theme() == theme::dark ? "dark" : "light");
    });
    add_command("get_all_windows", "allow-get-all-windows", [](invocation call) {
        nlohmann::json labels = nlohmann::json::array();
        for (const auto& w : call.app->windows()) labels.push_back(w->label());
        call.responder.resolve(std::move(labels));
    });
}

} // namespace shell
