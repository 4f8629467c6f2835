#pragma once

#include "shell/core/plugin.hpp"

namespace shell {

// Base folders and '/'-path helpers.
class path_plugin final : public plugin {
public:
    path_plugin();
};

} // namespace shell
