#pragma once

#include "shell/core/plugin.hpp"

namespace shell::plugins {

// HTTP client. Command bodies are added here with add_command (see README.md).
class http_plugin final : public plugin {
public:
    http_plugin();
};

} // namespace shell::plugins
