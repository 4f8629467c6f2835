/*
 * Registers the page's notification commands and forwards the one that shows something to the
 * platform's notifier. A notify call is checked field by field, then passed to show(), which posts
 * the work through the application, and the page's answer travels with it as a callback. The
 * permission commands answer at once and touch no state. setup() has to run before show(), which
 * reaches the application through the pointer stored there.
 */
#include "shell/plugins/notification/notification_plugin.hpp"

#include "shell/core/app.hpp"

namespace shell::plugins {

namespace {

// The desktop grants notifications without asking: every permission query
// answers "granted".
constexpr std::string_view k_granted = "granted";

// A text member of the options: absent or null gives nothing.
result<std::optional<std::string>> text_option(const invocation& call, const nlohmann::json& options, const char* key) {
    // Three outcomes: an error for a value of another type such as 5, an empty optional for an
    // absent or null member, and otherwise the string, even an empty one. Callers test the result
    // first and the optional second.
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return make_error("invalid_args",
                          invalid_args("options", call.command, std::string("`") + key + "` must be a string"));
    return std::optional<std::string>(it->get<std::string>());
}

// Answers with a boolean, unlike run_granted, which answers with a string.
void run_is_permission_granted(invocation call) { call.responder.resolve(true); }
// request_permission, permission_state, check_permissions.
void run_granted(invocation call) { call.responder.resolve(k_granted); }

} // namespace

notification_plugin::notification_plugin() : plugin("notification") {
    add_command("notify", "allow-notify", &notification_plugin::run_notify);
    add_command("is_permission_granted", "allow-is-permission-granted", run_is_permission_granted);
    add_command("request_permission", "allow-request-permission", run_granted);
    add_command("permission_state", "allow-permission-state", run_granted);
    add_command("check_permissions", "allow-check-permissions", run_granted);
}

// {options: {title?, body?}}: without a title the product name is used.
void notification_plugin::run_notify(invocation call) {
    auto options = read_arg<nlohmann::json>(call, "options");
    if (!options) return call.responder.reject(options.err());
    if (!options->is_object())
        return call.responder.reject(invalid_args("options", call.command, "expected an object"),
                                     failure_kind::bad_request);
    auto title = text_option(call, *options, "title");
    if (!title) return call.responder.reject(title.err());
    auto body = text_option(call, *options, "body");
    if (!body) return call.responder.reject(body.err());
    // value_or replaces just a missing value: {"title": ""} shows an empty title, while {} shows
    // the product name. The responder moves into the callback, so run_notify returns with the call
    // still unanswered and must not use call.responder after this.
    show(title->value_or(call.app->config().product_name), body->value_or(""),
         [r = std::move(call.responder)](noresult shown) mutable {
             if (!shown) return r.reject(shown.err().message);
             r.resolve(nullptr);
         });
}

noresult notification_plugin::setup(app& application, const nlohmann::json&) {
    m_app = &application;
    return {};
}

void notification_plugin::show(std::string title, std::string body, notify_reply done) {
    m_app->post(
        [application = m_app, title = std::move(title), body = std::move(body), done = std::move(done)]() mutable {
            application->platform().notifier().notify(std::move(title), std::move(body), std::move(done));
        });
}

} // namespace shell::plugins
