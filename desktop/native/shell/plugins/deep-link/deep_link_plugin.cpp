/*
 * Passes links of the configured schemes from the program's arguments to its pages. Set-up fixes
 * the accepted schemes and takes the start's own link, which get_current returns from then on.
 * Links of later starts come in through open_later, which emits them as events, or stores them
 * while no window has asked. The first get_current empties that store, and as windows stay listed
 * once they have asked, nothing is stored after it.
 */
#include "shell/plugins/deep-link/deep_link_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/plugins/deep-link/url.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace shell::plugins {

namespace {

constexpr std::string_view k_new_url_event = "deep-link://new-url";

} // namespace

deep_link_plugin::deep_link_plugin() : plugin("deep-link") {
    add_command("get_current", "allow-get-current", &deep_link_plugin::run_get_current);
}

void deep_link_plugin::run_get_current(invocation call) {
    const std::string label = call.window_label;
    // A window is listed once however often it asks; a second entry could bring it the same link
    // twice.
    if (std::find(m_askers.begin(), m_askers.end(), label) == m_askers.end()) m_askers.push_back(label);
    if (!m_current) call.responder.resolve(nullptr);
    else call.responder.resolve(nlohmann::json::array({*m_current}));
    // Links of later starts that came before any page asked.
    for (const auto& url : std::exchange(m_waiting, {})) send_to(label, url);
}

bool deep_link_plugin::open_later(const std::vector<std::string>& arguments) {
    auto url = link_argument(arguments, m_schemes);
    // Without a listed link, or before set-up has stored the application, false tells the caller
    // that the arguments were not taken.
    if (!url || !m_app) return false;
    if (m_askers.empty()) {
        m_waiting.push_back(std::move(*url));
        return true;
    }
    // Listening windows get the link from this emit; the loop below serves only the others, so
    // that a window does not get it twice.
    m_app->events().emit(k_new_url_event, nlohmann::json::array({*url}));
    // A page that asked but does not listen yet gets it when it does.
    for (const auto& label : m_askers) {
        auto w = m_app->get_window(label);
        if (!w || !m_app->events().listens(*w, k_new_url_event)) send_to(label, *url);
    }
    return true;
}

void deep_link_plugin::send_to(const std::string& label, const std::string& url) {
    m_app->events().emit_to(label, k_new_url_event, nlohmann::json::array({url}));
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
                // The lookup is an exact match against the lower-case scheme of the parsed URL, so
                // a listed "Zorvu" has to become "zorvu" to be found.
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                m_schemes.push_back(std::move(name));
            }
        }
    }
    // Set only once the settings have passed, so after a failed set-up open_later keeps returning
    // false.
    m_app = &application;
    // Needs the finished scheme list; with no schemes listed, no argument counts as a link.
    m_current = start_link(application.platform().command_line(), m_schemes);
    // No page exists yet, so nobody hears this; pages ask with get_current.
    if (m_current) application.events().emit(k_new_url_event, nlohmann::json::array({*m_current}));
    return {};
}

std::optional<std::string> start_link(const std::vector<std::string>& command_line,
                                      const std::vector<std::string>& schemes) {
    // Skipping the program's path with begin() + 1 needs at least one element.
    if (command_line.empty()) return std::nullopt;
    return link_argument({command_line.begin() + 1, command_line.end()}, schemes);
}

std::optional<std::string> link_argument(const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& schemes) {
    // A link next to another argument is not taken: "zorvu:x" alone gives a link, "zorvu:x"
    // followed by "-v" gives nothing.
    if (arguments.size() != 1) return std::nullopt;
    auto url = deep_link::parse_custom_url(arguments[0]);
    if (!url || std::find(schemes.begin(), schemes.end(), url->scheme) == schemes.end()) return std::nullopt;
    return std::move(url->href);
}

} // namespace shell::plugins
