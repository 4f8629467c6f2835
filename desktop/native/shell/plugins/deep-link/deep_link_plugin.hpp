#pragma once

#include "shell/core/plugin.hpp"

#include <optional>
#include <string>
#include <vector>

namespace shell::plugins {

// Deep links of the schemes its settings list ({"desktop": {"schemes":
// [...]}}). At set-up it reads the command line once: exactly one argument
// after the program's path that parses as a URL of a listed scheme becomes
// the current link, in its normalised form. The link is never logged.
class deep_link_plugin final : public plugin {
public:
    deep_link_plugin();
    noresult setup(app& application, const nlohmann::json& settings) override;

    // What get_current answers: [url], or nothing.
    const std::optional<std::string>& current() const { return m_current; }

    // A later start of the program handed over its arguments: when they
    // are one link of a listed scheme, emits "deep-link://new-url" with it
    // and returns true. The pages that asked for the current link get it
    // also when they listen only later (it waits for them), and a link that
    // comes before any page asked waits for the first one that does. The
    // current link stays the start's.
    bool open_later(const std::vector<std::string>& arguments);

private:
    void run_get_current(invocation call);
    void send_to(const std::string& label, const std::string& url);

    app* m_app = nullptr;
    std::vector<std::string> m_schemes; // lower case
    std::optional<std::string> m_current;
    std::vector<std::string> m_askers;  // labels of the windows that asked get_current
    std::vector<std::string> m_waiting; // later links no page has asked for yet
};

// The link among a start's arguments (the command line without the
// program's path) for the schemes given in lower case: exactly one
// argument, a URL of one of them, in its normalised form.
std::optional<std::string> link_argument(const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& schemes);

// The start link of a command line (argv[0] first) for the schemes given
// in lower case: exactly one argument, a URL of one of them. Nothing else.
std::optional<std::string> start_link(const std::vector<std::string>& command_line,
                                      const std::vector<std::string>& schemes);

} // namespace shell::plugins
