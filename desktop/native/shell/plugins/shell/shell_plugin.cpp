/*
 * Offers pages one command that opens a URL after matching it against a configurable rule. The
 * constructor installs the default rule, setup() may replace it from the settings, and run_open
 * applies whichever is current before calling the platform's opener.
 */
#include "shell/plugins/shell/shell_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/plugins/shell/open_rule.hpp"

namespace shell::plugins {

shell_plugin::shell_plugin() : plugin("shell"), m_rule(shell_open::k_default_rule) {
    add_command("open", "allow-open", &shell_plugin::run_open);
}

// Opens a URL with the desktop's default handler, once it passes the rule.
// Naming a program to open it with is not offered.
void shell_plugin::run_open(invocation call) {
    auto path = read_arg<std::string>(call, "path");
    if (!path) return call.responder.reject(path.err());
    // An explicit null counts as absent; another value is rejected rather than ignored, so a page
    // is not led to think its program was used.
    if (auto with = call.args.find("with"); with != call.args.end() && !with->is_null())
        return call.responder.reject(
            invalid_args("with", call.command, "opening with a named program is not supported"),
            failure_kind::bad_request);
    if (auto ok = shell_open::check_open(*path, m_rule); !ok)
        return call.responder.reject(ok.err().message, failure_kind::bad_request);
    auto opened = call.app->platform().opener().open_url(*path);
    if (!opened) return call.responder.reject(opened.err().message);
    call.responder.resolve(nullptr);
}

noresult shell_plugin::setup(app&, const nlohmann::json& settings) {
    // Without an "open" member the default rule stays. Just the type is tested here: the text is
    // compiled on each check_open call, and one that does not compile refuses the value.
    if (settings.is_object() && settings.contains("open")) {
        const auto& open = settings.at("open");
        if (!open.is_string()) return make_error("invalid_config", "shell: `open` must be a regular expression");
        m_rule = open.get<std::string>();
    }
    return {};
}

} // namespace shell::plugins
