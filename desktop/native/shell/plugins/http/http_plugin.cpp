#include "shell/plugins/http/http_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/plugins/opener/scope.hpp"

namespace shell::plugins {

namespace {

bool url_allowed(const invocation& call, const std::string& url) {
    // The same "url" patterns as the opener's scope; deny wins.
    if (!call.access.global_scope) return false;
    return opener::check_url(url, call.access.global_scope).ok();
}

} // namespace

http_plugin::http_plugin() : plugin("http") {
    add_command("fetch", "allow-fetch", [](invocation call) {
        auto config = read_arg<nlohmann::json>(call, "clientConfig");
        if (!config) return call.responder.reject(config.err().message, failure_kind::bad_request);
        if (!config->is_object() || !config->contains("url") || !(*config)["url"].is_string())
            return call.responder.reject(invalid_args("clientConfig", call.command, "expected {url, method, ...}"),
                                         failure_kind::bad_request);
        const std::string url = (*config)["url"].get<std::string>();
        if (!url_allowed(call, url))
            return call.responder.reject("url not allowed on the configured scope: " + url, failure_kind::refused);
        call.responder.reject("this build has no HTTP client: " + url);
    });
    for (const char* name : {"fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}) {
        std::string permission = std::string("allow-") + name;
        for (auto& c : permission)
            if (c == '_') c = '-';
        add_command(name, std::move(permission), [](invocation call) {
            auto rid = read_arg<std::int64_t>(call, "rid");
            if (!rid) return call.responder.reject(rid.err().message, failure_kind::bad_request);
            call.responder.reject("no request with id " + std::to_string(*rid));
        });
    }
}

} // namespace shell::plugins
