#include "shell/builtins/app/app_plugin.hpp"

#include "shell/core/app.hpp"

namespace shell {

app_plugin::app_plugin() : plugin("app") {
    add_command("version", "allow-version", [](invocation call) {
        call.responder.resolve(call.app->package().version.text());
    });
    add_command("name", "allow-name", [](invocation call) { call.responder.resolve(call.app->package().name); });
    add_command("identifier", "allow-identifier", [](invocation call) {
        call.responder.resolve(call.app->config().identifier);
    });
    add_command("shell_version", "allow-shell-version", [](invocation call) { call.responder.resolve(k_shell_version); });
    // Not installed from a package: no bundle type.
    add_command("bundle_type", "allow-bundle-type", [](invocation call) { call.responder.resolve(nullptr); });
    // There is no dock on this desktop; the request has nothing to change.
    add_command("set_dock_visibility", "allow-set-dock-visibility", [](invocation call) {
        if (auto visible = read_arg<bool>(call, "visible"); !visible)
            return call.responder.reject(visible.err().message, failure_kind::bad_request);
        call.responder.resolve(nullptr);
    });
}

} // namespace shell
