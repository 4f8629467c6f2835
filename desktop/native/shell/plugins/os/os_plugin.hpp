#pragma once

#include "shell/core/plugin.hpp"

namespace shell::plugins {

// Operating-system information, as the platform reports it.
class os_plugin final : public plugin {
public:
    os_plugin();
};

} // namespace shell::plugins
