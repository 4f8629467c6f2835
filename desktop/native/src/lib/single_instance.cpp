/*
 * Claims the single running place and deals with the starts that come after. Argument lists that
 * arrive before the application exists wait in a shared state; attach replays them in order, and
 * from then on the handler passes each straight to handle_later_start.
 */
#include "lib/single_instance.hpp"

#include "lib/tray_popover.hpp"

#include "shell/core/instance_name.hpp"
#include "shell/core/paths.hpp"
#include "shell/plugins/deep-link/deep_link_plugin.hpp"

#include <utility>

namespace zorvu {

void handle_later_start(shell::app& application, const std::vector<std::string>& arguments) {
    auto* links = application.plugin<shell::plugins::deep_link_plugin>();
    // Without the plug-in, or when it does not take the arguments, the start falls through to the
    // popover.
    if (links && links->open_later(arguments)) return;
    auto deadline = application.state<BlurGraceDeadline>();
    auto anchor = application.state<TrayAnchor>();
    // Before the setup hook there is no popover to show yet.
    if (deadline && anchor) show_popover_for_start(application, *deadline, *anchor);
}

shell::launch_handler later_starts::handler() {
    return [state = m_state](std::vector<std::string> arguments) {
        if (state->app) handle_later_start(*state->app, arguments);
        else state->early.push_back(std::move(arguments));
    };
}

void later_starts::attach(shell::app& application) {
    // Set before the replay, so a start that arrives meanwhile is handled directly instead of
    // joining a queue already emptied.
    m_state->app = &application;
    for (const auto& arguments : std::exchange(m_state->early, {})) handle_later_start(application, arguments);
}

shell::result<shell::instance_claim> claim_running_copy(shell::platform& platform, const std::string& identifier,
                                                        later_starts& starts) {
    const shell::path_resolver paths(platform.folders(), identifier);
    const std::string name = shell::instance_name(identifier, paths.resolve(shell::base_directory::app_data));
    auto command_line = platform.command_line();
    std::vector<std::string> arguments;
    // Drops the program's own name; an empty command line has no first entry to skip.
    if (!command_line.empty()) arguments.assign(command_line.begin() + 1, command_line.end());
    return platform.claim_instance(name, arguments, starts.handler());
}

} // namespace zorvu
