#include "shell/builtins/app/app_plugin.hpp"

#include "shell/core/app.hpp"

namespace shell {

namespace {

void run_version(invocation call) { call.responder.resolve(call.app->package().version.text()); }
void run_name(invocation call) { call.responder.resolve(call.app->package().name); }
void run_identifier(invocation call) { call.responder.resolve(call.app->config().identifier); }
void run_shell_version(invocation call) { call.responder.resolve(k_shell_version); }
// Not installed from a package: no bundle type.
void run_bundle_type(invocation call) { call.responder.resolve(nullptr); }

// There is no dock on this desktop; the request has nothing to change.
void run_set_dock_visibility(invocation call) {
    if (auto visible = read_arg<bool>(call, "visible"); !visible) return call.responder.reject(visible.err());
    call.responder.resolve(nullptr);
}

} // namespace

app_plugin::app_plugin() : plugin("app") {
    add_command("version", "allow-version", run_version);
    add_command("name", "allow-name", run_name);
    add_command("identifier", "allow-identifier", run_identifier);
    add_command("shell_version", "allow-shell-version", run_shell_version);
    add_command("bundle_type", "allow-bundle-type", run_bundle_type);
    add_command("set_dock_visibility", "allow-set-dock-visibility", run_set_dock_visibility);
}

} // namespace shell
