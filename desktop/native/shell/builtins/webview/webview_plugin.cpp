#include "shell/builtins/webview/webview_plugin.hpp"

#include "shell/core/app.hpp"

namespace shell {

webview_plugin::webview_plugin() : plugin("webview") {
    // Answers null once the window exists and its page has started loading.
    add_command("create_webview_window", "allow-create-webview-window", [](invocation call) {
        auto options_json = read_arg<nlohmann::json>(call, "options");
        if (!options_json) return call.responder.reject(options_json.err().message, failure_kind::bad_request);
        auto options = parse_window_options(*options_json);
        if (!options)
            return call.responder.reject(invalid_args("options", call.command, options.err().message),
                                         failure_kind::bad_request);
        auto created = call.app->create_window(std::move(*options));
        if (!created) return call.responder.reject(created.err().message);
        call.responder.resolve(nullptr);
    });
    add_command("get_all_webviews", "allow-get-all-webviews", [](invocation call) {
        nlohmann::json all = nlohmann::json::array();
        for (const auto& w : call.app->windows()) all.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
        call.responder.resolve(std::move(all));
    });
    auto by_label = [](const invocation& call) -> std::shared_ptr<window> {
        const auto label = call.args.value("label", call.window_label);
        return call.app->get_window(label);
    };
    add_command("webview_position", "allow-webview-position", [by_label](invocation call) {
        auto w = by_label(call);
        if (!w) return call.responder.reject("webview not found");
        auto p = w->inner_position();
        if (!p) return call.responder.reject(p.err().message);
        call.responder.resolve({{"x", p->x}, {"y", p->y}});
    });
    add_command("webview_size", "allow-webview-size", [by_label](invocation call) {
        auto w = by_label(call);
        if (!w) return call.responder.reject("webview not found");
        auto s = w->inner_size();
        if (!s) return call.responder.reject(s.err().message);
        call.responder.resolve({{"width", s->width}, {"height", s->height}});
    });
    // Developer tools are not part of this shell; the toggle changes nothing.
    add_command("internal_toggle_devtools", "allow-internal-toggle-devtools",
                [](invocation call) { call.responder.resolve(nullptr); });
}

} // namespace shell
