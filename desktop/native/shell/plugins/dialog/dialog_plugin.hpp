#pragma once

#include "shell/core/plugin.hpp"

namespace shell::plugins {

// Open, save and message dialogs. Command bodies are added here with add_command (see README.md).
class dialog_plugin final : public plugin {
public:
    dialog_plugin();
};

} // namespace shell::plugins
