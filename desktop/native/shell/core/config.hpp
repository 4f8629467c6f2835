#pragma once

#include "shell/ground/result.hpp"
#include "shell/platform/types.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class title_bar_style { visible, transparent };

// One window: the window table's rows and the pages' create requests.
// Sizes and positions in logical pixels.
struct window_options : window_flags {
    std::string label;
    bool create = true;
    std::string url = "index.html";
    std::optional<std::string> title;
    std::optional<double> width, height;
    std::optional<double> min_width, min_height;
    std::optional<double> max_width, max_height;
    std::optional<double> x, y;
    bool accept_first_mouse = false;
    shell::title_bar_style title_bar_style = title_bar_style::visible;
};

// Reads window options from their JSON form (the configuration keys:
// "label", "minWidth", "alwaysOnTop", ...). Unknown keys are ignored; a
// known key with a value of the wrong type is an error naming it.
result<window_options> parse_window_options(const nlohmann::json& object);

struct semantic_version {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
    std::string text() const;
};
result<semantic_version> parse_semantic_version(std::string_view text);

struct security_config {
    // Directive name -> one text of space-separated sources.
    std::map<std::string, std::string> csp;
    bool extend_csp = true; // add hashes and nonces when a page is served
    bool freeze_prototype = false;
    nlohmann::json capabilities = nlohmann::json::array();
};

struct package_info {
    std::string name;
    semantic_version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The application configuration, fixed at build time.
struct config {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<window_options> windows;
    security_config security;
    nlohmann::json plugins = nlohmann::json::object(); // plug-in id -> settings
    nlohmann::json package = nlohmann::json::object();
};

// Parses the configuration text; every value that does not parse (the
// version, the development address, a window row, a capability's permission
// identifier) is an error.
result<config> parse_config(std::string_view text);
result<package_info> make_package_info(const config& cfg);

// Whether a permission identifier is well formed ("fs:allow-read-file").
bool valid_permission_identifier(std::string_view id);

} // namespace shell
