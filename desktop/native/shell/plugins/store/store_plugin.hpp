#pragma once

#include "shell/core/plugin.hpp"

namespace shell::plugins {

// Key-value JSON store files. Command bodies are added here with add_command (see README.md).
class store_plugin final : public plugin {
public:
    store_plugin();
};

} // namespace shell::plugins
