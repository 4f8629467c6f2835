#pragma once

#include "shell/core/acl.hpp"
#include "shell/core/assets.hpp"
#include "shell/core/config.hpp"
#include "shell/platform/types.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// The record an application is built from, made once at start and handed
// over whole.
struct app_context {
    shell::config config;
    package_info package;
    std::optional<rgba_image> app_icon;
    std::optional<rgba_image> default_window_icon;
    std::optional<rgba_image> tray_icon;
    std::unique_ptr<acl> authority;
    std::unique_ptr<asset_provider> assets;
    std::vector<std::string> plugin_global_scripts;
};

} // namespace shell
