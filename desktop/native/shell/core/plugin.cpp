#include "shell/core/plugin.hpp"

namespace shell {

const command_def* plugin::find(std::string_view name) const {
    for (const auto& c : m_commands)
        if (c.name == name) return &c;
    return nullptr;
}

noresult plugin::setup(app&, const nlohmann::json&) { return {}; }

void plugin::add_command(std::string name, std::string permission, command_handler handler) {
    m_commands.push_back({std::move(name), std::move(permission), std::move(handler)});
}

} // namespace shell
