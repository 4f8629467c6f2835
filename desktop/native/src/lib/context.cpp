/*
 * Turns the data linked into the executable into the shell's application context. built_in_data
 * only points at the linked symbols, and build_context parses and checks them in turn, stopping at
 * the first error. The asset table is used in place, so it must outlive the context.
 */
#include "lib/context.hpp"

#include <cstddef>
#include <memory>

extern const std::uint8_t zorvu_app_config[];
extern const std::size_t zorvu_app_config_size;
extern const shell::acl_table_data zorvu_permission_table;
extern const shell::asset_table_data zorvu_frontend_assets;
extern const std::uint8_t zorvu_window_icon[];
extern const std::uint32_t zorvu_window_icon_width;
extern const std::uint32_t zorvu_window_icon_height;

namespace zorvu {

static_data built_in_data() {
    static_data out;
    out.config_json = std::string_view(reinterpret_cast<const char*>(zorvu_app_config), zorvu_app_config_size);
    out.permissions = &zorvu_permission_table;
    out.assets = &zorvu_frontend_assets;
    // Four bytes per pixel: 16 x 16 gives 1024. Widening the width first keeps the product from
    // being computed in 32 bits.
    out.window_icon_rgba = {zorvu_window_icon, std::size_t{zorvu_window_icon_width} * zorvu_window_icon_height * 4};
    out.window_icon_width = zorvu_window_icon_width;
    out.window_icon_height = zorvu_window_icon_height;
    return out;
}

shell::result<shell::app_context> build_context(const static_data& data) {
    auto config = shell::parse_config(data.config_json);
    if (!config) return config.take_error();
    // The package record is derived from the configuration, so this must come before the
    // configuration is moved into the context.
    auto package = shell::make_package_info(*config);
    if (!package) return package.take_error();
    if (!data.permissions) return shell::make_error("context", "no permission table");
    auto authority = shell::acl::create(*data.permissions);
    if (!authority) return authority.take_error();
    if (!data.assets) return shell::make_error("context", "no asset table");

    shell::app_context ctx;
    ctx.config = std::move(*config);
    ctx.package = std::move(*package);
    // An empty span is not an error: the context then gets no default icon from here. Otherwise
    // the pixels are copied, so the icon does not depend on the span.
    if (!data.window_icon_rgba.empty()) {
        shell::rgba_image icon;
        icon.width = data.window_icon_width;
        icon.height = data.window_icon_height;
        icon.pixels.assign(data.window_icon_rgba.begin(), data.window_icon_rgba.end());
        ctx.default_window_icon = std::move(icon);
    }
    ctx.authority = std::make_unique<shell::acl>(std::move(*authority));
    ctx.assets = std::make_unique<shell::embedded_assets>(*data.assets);
    return ctx;
}

} // namespace zorvu
