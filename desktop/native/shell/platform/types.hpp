#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Plain values that cross the platform seam. No native handle appears here.
namespace shell {

using clock_type = std::chrono::steady_clock;
using instant = clock_type::time_point;

// How a window shows and what the user may do with it: as the window
// table and the pages ask for it (window_options) and as a backend makes
// it (native_window_options).
struct window_flags {
    bool center = false;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool shadow = true;
};

struct physical_position {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const physical_position&) const = default;
};
struct logical_position {
    double x = 0;
    double y = 0;
    bool operator==(const logical_position&) const = default;
};
struct physical_size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const physical_size&) const = default;
};
struct logical_size {
    double width = 0;
    double height = 0;
    bool operator==(const logical_size&) const = default;
};

using position = std::variant<physical_position, logical_position>;
using size = std::variant<physical_size, logical_size>;

// A rectangle as the tray reports it: position and size each in physical or
// logical pixels, independently of each other.
struct rect {
    shell::position position;
    shell::size size;
    bool operator==(const rect&) const = default;
};

struct physical_rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const physical_rect&) const = default;
    // Strict containment: the right and bottom edges are outside.
    bool contains(double px, double py) const {
        return px >= x && py >= y && px < static_cast<double>(x) + width && py < static_cast<double>(y) + height;
    }
};

struct monitor {
    std::optional<std::string> name;
    physical_rect area;      // the whole monitor
    physical_rect work_area; // without task bars and docks
    double scale_factor = 1.0;
    bool primary = false;
    bool operator==(const monitor&) const = default;
};

enum class theme { light, dark };

// Tray pointer input.
enum class mouse_button { left, right, middle };
enum class button_state { down, up };
enum class tray_event_kind { click, double_click, enter, move, leave };

struct tray_event {
    tray_event_kind kind = tray_event_kind::click;
    mouse_button button = mouse_button::left;
    button_state state = button_state::up;
    physical_position pointer;
    shell::rect rect; // the icon's rectangle
};

struct menu_entry_options {
    enum class kind { item, separator } type = kind::item;
    std::string id;
    std::string label;
    bool enabled = true;
    std::optional<std::string> accelerator;
};

struct rgba_image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels; // width * height * 4, top row first
};

// Folders the platform knows; the shell derives its application folders from them.
struct user_folders {
    std::string home;
    std::string download;
    std::string desktop;
    std::string document;
    std::string picture;
    std::string temp;
    std::string config_home; // per-user configuration root
    std::string data_home;
    std::string cache_home;
    // The system's data folders, in their order of precedence after
    // data_home ($XDG_DATA_DIRS): where installed programs' files lie.
    std::vector<std::string> data_dirs;
};

struct os_info {
    std::string platform;      // "linux"
    std::string family;        // "unix"
    std::string arch;          // "x86_64"
    std::string version;       // the OS version text, "Unknown" when not known
    std::string exe_extension; // "" here
    std::string eol;           // "\n"
    std::string hostname;
    std::string locale;
};

// A window event the shell reacts to or passes on to the page.
enum class window_event_kind { focused, blurred, moved, resized, scale_changed, destroyed };

struct window_event_data {
    window_event_kind kind;
    physical_position position;
    physical_size size;
    double scale_factor = 1.0;
};

} // namespace shell
