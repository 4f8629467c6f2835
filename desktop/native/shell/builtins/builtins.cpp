/*
 * Hands the caller a fresh, solely owned set of the shell's own plug-ins. Set-up follows
 * registration order, so if they are registered as returned, "app" is set up first and "path"
 * last.
 */
#include "shell/builtins/builtins.hpp"

#include "shell/builtins/app/app_plugin.hpp"
#include "shell/builtins/event/event_plugin.hpp"
#include "shell/builtins/path/path_plugin.hpp"
#include "shell/builtins/webview/webview_plugin.hpp"
#include "shell/builtins/window/window_plugin.hpp"

namespace shell {

std::vector<std::unique_ptr<plugin>> make_builtin_plugins() {
    std::vector<std::unique_ptr<plugin>> out;
    out.push_back(std::make_unique<app_plugin>());
    out.push_back(std::make_unique<event_plugin>());
    out.push_back(std::make_unique<window_plugin>());
    out.push_back(std::make_unique<webview_plugin>());
    out.push_back(std::make_unique<path_plugin>());
    return out;
}

} // namespace shell
