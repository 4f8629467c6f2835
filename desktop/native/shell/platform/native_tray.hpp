#pragma once

#include "shell/ground/result.hpp"
#include "shell/platform/main_thread.hpp"
#include "shell/platform/types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct native_tray_options {
    std::string id;
    rgba_image icon;
    std::vector<menu_entry_options> menu;
    // Off: the menu opens on the right button only.
    bool show_menu_on_left_click = true;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
};

// What a tray icon reports to the shell, on the main thread.
class tray_host {
public:
    virtual ~tray_host() = default;
    virtual void on_tray_event(const tray_event& event) = 0;
    virtual void on_menu_event(std::string_view item_id) = 0;
};

class native_tray {
public:
    virtual ~native_tray() = default;

    // Whether a notification-area host shows the icon right now.
    bool is_embedded() const {
        require_main_thread();
        return is_embedded_impl();
    }
    // The icon's rectangle on screen, when the host has placed it.
    std::optional<rect> geometry() const {
        require_main_thread();
        return geometry_impl();
    }

protected:
    virtual bool is_embedded_impl() const = 0;
    virtual std::optional<rect> geometry_impl() const = 0;
};

} // namespace shell
