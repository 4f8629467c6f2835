#include "shell/plugins/shell/shell_plugin.hpp"

#include "shell/plugins/shell/open_rule.hpp"

namespace shell::plugins {

shell_plugin::shell_plugin() : plugin("shell"), m_rule(shell_open::k_default_rule) {}

noresult shell_plugin::setup(app&, const nlohmann::json& settings) {
    if (settings.is_object() && settings.contains("open")) {
        const auto& open = settings.at("open");
        if (!open.is_string()) return make_error("invalid_config", "shell: `open` must be a regular expression");
        m_rule = open.get<std::string>();
    }
    return {};
}

} // namespace shell::plugins
