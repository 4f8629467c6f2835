#pragma once

#include "shell/core/plugin.hpp"
#include "shell/platform/types.hpp"

#include <nlohmann/json.hpp>

namespace shell {

// Window queries and operations by label ({label} in every call; any window
// may act on any other, the permission check grants by the caller).
class window_plugin final : public plugin {
public:
    window_plugin();
};

// {name, position, size, workArea: {position, size}, scaleFactor}, physical.
nlohmann::json monitor_json(const monitor& m);

} // namespace shell
