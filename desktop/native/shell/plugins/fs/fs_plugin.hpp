#pragma once

#include "shell/core/plugin.hpp"
#include "shell/plugins/fs/scope.hpp"

namespace shell::plugins {

// File system with path scopes. Its commands test every path against
// scope() (see scope.hpp) before touching the disk.
class fs_plugin final : public plugin {
public:
    fs_plugin();
    noresult setup(app& application, const nlohmann::json& settings) override;

    fs::path_scope& scope() { return m_scope; }
    const fs::path_scope& scope() const { return m_scope; }

private:
    fs::path_scope m_scope;
};

} // namespace shell::plugins
