#pragma once

#include "shell/core/acl_table.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/context.hpp"
#include "shell/ground/result.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace zorvu {

// The static data the application context is made from, all built into
// the executable by the build.
struct static_data {
    std::string_view config_json;                   // desktop/native/app.json
    const shell::acl_table_data* permissions;       // resolved from the capability
    const shell::asset_table_data* assets;          // desktop/dist
    std::span<const std::uint8_t> window_icon_rgba; // 16 x 16
    std::uint32_t window_icon_width = 0;
    std::uint32_t window_icon_height = 0;
};

// What this executable carries.
static_data built_in_data();

// Builds the application context: configuration, package record, default
// window icon, the permission authority and the asset provider (the table
// used in place). Any value that does not parse is an error.
shell::result<shell::app_context> build_context(const static_data& data);

} // namespace zorvu
