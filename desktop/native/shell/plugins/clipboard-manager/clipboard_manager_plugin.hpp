#pragma once

#include "shell/core/plugin.hpp"

namespace shell::plugins {

// Clipboard text. Command bodies are added here with add_command (see README.md).
class clipboard_manager_plugin final : public plugin {
public:
    clipboard_manager_plugin();
};

} // namespace shell::plugins
