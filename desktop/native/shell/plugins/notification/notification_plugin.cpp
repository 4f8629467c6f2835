#include "shell/plugins/notification/notification_plugin.hpp"

#include "shell/core/app.hpp"

namespace shell::plugins {

namespace {

// The desktop grants notifications without asking: every permission query
// answers "granted".
constexpr std::string_view k_granted = "granted";

} // namespace

notification_plugin::notification_plugin() : plugin("notification") {
    // {options: {title?, body?}}: without a title the product name is used.
    add_command("notify", "allow-notify", [this](invocation call) {
        auto options = read_arg<nlohmann::json>(call, "options");
        if (!options) return call.responder.reject(options.err().message, failure_kind::bad_request);
        if (!options->is_object())
            return call.responder.reject(invalid_args("options", call.command, "expected an object"),
                                         failure_kind::bad_request);
        const auto text = [&](const char* key) -> result<std::optional<std::string>> {
            auto it = options->find(key);
            if (it == options->end() || it->is_null()) return std::optional<std::string>{};
            if (!it->is_string())
                return make_error("invalid_args", invalid_args("options", call.command,
                                                               std::string("`") + key + "` must be a string"));
            return std::optional<std::string>(it->get<std::string>());
        };
        auto title = text("title");
        if (!title) return call.responder.reject(title.err().message, failure_kind::bad_request);
        auto body = text("body");
        if (!body) return call.responder.reject(body.err().message, failure_kind::bad_request);
        show(title->value_or(call.app->config().product_name), body->value_or(""),
             [r = std::move(call.responder)](noresult shown) mutable {
                 if (!shown) return r.reject(shown.err().message);
                 r.resolve(nullptr);
             });
    });
    add_command("is_permission_granted", "allow-is-permission-granted",
                [](invocation call) { call.responder.resolve(true); });
    for (auto [name, permission] : {std::pair{"request_permission", "allow-request-permission"},
                                    std::pair{"permission_state", "allow-permission-state"},
                                    std::pair{"check_permissions", "allow-check-permissions"}})
        add_command(name, permission, [](invocation call) { call.responder.resolve(k_granted); });
}

noresult notification_plugin::setup(app& application, const nlohmann::json&) {
    m_app = &application;
    return {};
}

void notification_plugin::show(std::string title, std::string body, notify_reply done) {
    m_app->post([application = m_app, title = std::move(title), body = std::move(body),
                 done = std::move(done)]() mutable {
        application->platform().notifier().notify(std::move(title), std::move(body), std::move(done));
    });
}

} // namespace shell::plugins
