#pragma once

#include "shell/core/plugin.hpp"

#include <string>

namespace shell::plugins {

// Starting the program at login: one autostart entry of this application,
// <configuration folder>/autostart/<identifier>.desktop, that starts the
// program as it runs now. The pages can only ask whether it is there, and
// write or remove it: neither its place nor its command comes from them.
class autostart_plugin final : public plugin {
public:
    autostart_plugin();
    noresult setup(app& application, const nlohmann::json& settings) override;

private:
    result<std::string> entry_path() const;

    app* m_app = nullptr;
};

} // namespace shell::plugins
