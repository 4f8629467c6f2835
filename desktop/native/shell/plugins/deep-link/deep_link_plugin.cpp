#include "shell/plugins/deep-link/deep_link_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/plugins/deep-link/url.hpp"

#include <algorithm>
#include <cctype>

namespace shell::plugins {

namespace {

constexpr std::string_view k_new_url_event = "deep-link://new-url";

} // namespace

deep_link_plugin::deep_link_plugin() : plugin("deep-link") {
    add_command("get_current", "allow-get-current", [this](invocation call) {
        if (!m_current) return call.responder.resolve(nullptr);
        call.responder.resolve(nlohmann::json::array({*m_current}));
    });
}

noresult deep_link_plugin::setup(app& application, const nlohmann::json& settings) {
    auto invalid = [] { return make_error("invalid_config", "deep-link: `desktop.schemes` must list scheme names"); };
    if (settings.is_object() && settings.contains("desktop")) {
        const auto& desktop = settings.at("desktop");
        if (!desktop.is_object()) return invalid();
        if (desktop.contains("schemes")) {
            const auto& schemes = desktop.at("schemes");
            if (!schemes.is_array()) return invalid();
            for (const auto& s : schemes) {
                if (!s.is_string() || !deep_link::is_custom_scheme(s.get<std::string>())) return invalid();
                std::string name = s.get<std::string>();
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                m_schemes.push_back(std::move(name));
            }
        }
    }
    m_current = start_link(application.platform().command_line(), m_schemes);
    // No page exists yet, so nobody hears this; pages ask with get_current.
    if (m_current) application.events().emit(k_new_url_event, nlohmann::json::array({*m_current}));
    return {};
}

std::optional<std::string> start_link(const std::vector<std::string>& command_line,
                                      const std::vector<std::string>& schemes) {
    if (command_line.size() != 2) return std::nullopt;
    auto url = deep_link::parse_custom_url(command_line[1]);
    if (!url || std::find(schemes.begin(), schemes.end(), url->scheme) == schemes.end()) return std::nullopt;
    return std::move(url->href);
}

} // namespace shell::plugins
