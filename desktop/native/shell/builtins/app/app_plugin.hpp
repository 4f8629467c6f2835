#pragma once

#include "shell/core/plugin.hpp"

namespace shell {

// Application information: version, name, identifier.
class app_plugin final : public plugin {
public:
    app_plugin();
};

// The version of the shell layer itself.
inline constexpr const char* k_shell_version = "1.0.0";

} // namespace shell
