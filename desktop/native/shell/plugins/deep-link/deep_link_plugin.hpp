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

private:
    std::vector<std::string> m_schemes; // lower case
    std::optional<std::string> m_current;
};

// The start link of a command line (argv[0] first) for the schemes given
// in lower case: exactly one argument, a URL of one of them. Nothing else.
std::optional<std::string> start_link(const std::vector<std::string>& command_line,
                                      const std::vector<std::string>& schemes);

} // namespace shell::plugins
