#pragma once

#include "shell/core/plugin.hpp"

namespace shell::plugins {

// Desktop notifications. Command bodies are added here with add_command (see README.md).
class notification_plugin final : public plugin {
public:
    notification_plugin();
};

} // namespace shell::plugins
