#pragma once

#include "shell/core/plugin.hpp"

namespace shell::plugins {

// Deep links of the configured schemes. Command bodies are added here with add_command (see README.md).
class deep_link_plugin final : public plugin {
public:
    deep_link_plugin();
};

} // namespace shell::plugins
