/*
 * Lets a page open further windows and ask about web views. A window and its web view share one
 * label here, so views are looked up in the application's window list and measured by the inner
 * area of their window. Creation passes through `app::create_window`, where labels and addresses
 * are checked.
 */
#include "shell/builtins/webview/webview_plugin.hpp"

#include "shell/core/app.hpp"

namespace shell {

namespace {

// Answers null once the window exists and its page has started loading.
void run_create_webview_window(invocation call) {
    auto options_json = read_arg<nlohmann::json>(call, "options");
    if (!options_json) return call.responder.reject(options_json.err());
    // Options that do not parse are the caller's mistake and a bad request; a failure to create
    // the window afterwards, such as a label already in use, is rejected with its message alone.
    auto options = parse_window_options(*options_json);
    if (!options)
        return call.responder.reject(invalid_args("options", call.command, options.err().message),
                                     failure_kind::bad_request);
    auto created = call.app->create_window(std::move(*options));
    if (!created) return call.responder.reject(created.err().message);
    call.responder.resolve(nullptr);
}

void run_get_all_webviews(invocation call) {
    nlohmann::json all = nlohmann::json::array();
    // Both fields carry the same label: a window "main" gives {"label": "main", "windowLabel":
    // "main"}.
    for (const auto& w : call.app->windows()) all.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
    call.responder.resolve(std::move(all));
}

// The view the call's `label` names, the caller's own without one.
std::shared_ptr<window> view_of(const invocation& call) {
    return call.app->get_window(call.args.value("label", call.window_label));
}

// The view's position is that of the window's inner area, without the frame. A window that is gone
// and a failed query are rejected separately.
void run_webview_position(invocation call) {
    auto w = view_of(call);
    if (!w) return call.responder.reject("webview not found");
    auto p = w->inner_position();
    if (!p) return call.responder.reject(p.err().message);
    call.responder.resolve({{"x", p->x}, {"y", p->y}});
}

// Works like the position query: the lookup comes first, since a null window must not be asked for
// its size.
void run_webview_size(invocation call) {
    auto w = view_of(call);
    if (!w) return call.responder.reject("webview not found");
    auto s = w->inner_size();
    if (!s) return call.responder.reject(s.err().message);
    call.responder.resolve({{"width", s->width}, {"height", s->height}});
}

// Developer tools are not part of this shell; the toggle changes nothing.
void run_toggle_devtools(invocation call) { call.responder.resolve(nullptr); }

} // namespace

webview_plugin::webview_plugin() : plugin("webview") {
    add_command("create_webview_window", "allow-create-webview-window", run_create_webview_window);
    add_command("get_all_webviews", "allow-get-all-webviews", run_get_all_webviews);
    add_command("webview_position", "allow-webview-position", run_webview_position);
    add_command("webview_size", "allow-webview-size", run_webview_size);
    add_command("internal_toggle_devtools", "allow-internal-toggle-devtools", run_toggle_devtools);
}

} // namespace shell
