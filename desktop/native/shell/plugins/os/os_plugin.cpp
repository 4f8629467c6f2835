/*
 * Answers each system-information command with one string field of the platform's os_info, through
 * a handler template instantiated per field.
 */
#include "shell/plugins/os/os_plugin.hpp"

#include "shell/core/app.hpp"

namespace shell::plugins {

namespace {

// A command that answers one field of what the platform tells of the system.
template <std::string os_info::*field>
void on_field(invocation call) {
    call.responder.resolve(call.app->platform().os().*field);
}

} // namespace

os_plugin::os_plugin() : plugin("os") {
    add_command("platform", "allow-platform", on_field<&os_info::platform>);
    add_command("family", "allow-family", on_field<&os_info::family>);
    // Reads the same field as "platform", so both commands give equal answers.
    add_command("os_type", "allow-os-type", on_field<&os_info::platform>);
    add_command("arch", "allow-arch", on_field<&os_info::arch>);
    add_command("version", "allow-version", on_field<&os_info::version>);
    add_command("exe_extension", "allow-exe-extension", on_field<&os_info::exe_extension>);
    add_command("locale", "allow-locale", on_field<&os_info::locale>);
    add_command("hostname", "allow-hostname", on_field<&os_info::hostname>);
}

} // namespace shell::plugins
