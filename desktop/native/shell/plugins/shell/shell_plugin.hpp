#pragma once

#include "shell/core/plugin.hpp"

#include <string>

namespace shell::plugins {

// Opens a URL with the system's default handler after the `open` rule
// (open_rule.hpp): the settings' "open" text when given, else the default.
class shell_plugin final : public plugin {
public:
    shell_plugin();
    noresult setup(app& application, const nlohmann::json& settings) override;
    const std::string& open_rule() const { return m_rule; }

private:
    void run_open(invocation call);

    std::string m_rule;
};

} // namespace shell::plugins
