#pragma once

#include "shell/core/plugin.hpp"

namespace shell::plugins {

// Process control: exit with a code.
class process_plugin final : public plugin {
public:
    process_plugin();
};

} // namespace shell::plugins
