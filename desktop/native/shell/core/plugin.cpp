/*
 * Keeps a plug-in's command table: rows are appended by add_command and searched by name in the
 * order added, so the first of two equal names is found.
 */
#include "shell/core/plugin.hpp"

namespace shell {

std::string_view method_name(binary_method method) {
    switch (method) {
    case binary_method::get:
        return "GET";
    case binary_method::post:
        return "POST";
    case binary_method::none:
        break;
    }
    return {};
}

// The pointer refers into the vector, so adding a command later can invalidate it.
const command_def* plugin::find(std::string_view name) const {
    for (const auto& c : m_commands)
        if (c.name == name) return &c;
    return nullptr;
}

noresult plugin::setup(app&, const nlohmann::json&) { return {}; }

void plugin::add_command(std::string name, std::string permission, command_handler handler, binary_method binary) {
    m_commands.push_back({std::move(name), std::move(permission), std::move(handler), binary});
}

} // namespace shell
