#include "shell/plugins/os/os_plugin.hpp"

#include "shell/core/app.hpp"

namespace shell::plugins {

os_plugin::os_plugin() : plugin("os") {
    auto field = [this](std::string name, std::string (*get)(const os_info&)) {
        std::string permission = "allow-" + name;
        for (auto& c : permission) if (c == '_') c = '-';
        add_command(std::move(name), std::move(permission), [get](invocation call) {
            call.responder.resolve(get(call.app->platform().os()));
        });
    };
    field("platform", [](const os_info& o) { return o.platform; });
    field("family", [](const os_info& o) { return o.family; });
    field("os_type", [](const os_info& o) { return o.platform; });
    field("arch", [](const os_info& o) { return o.arch; });
    field("version", [](const os_info& o) { return o.version; });
    field("exe_extension", [](const os_info& o) { return o.exe_extension; });
    field("locale", [](const os_info& o) { return o.locale; });
    field("hostname", [](const os_info& o) { return o.hostname; });
}

} // namespace shell::plugins
