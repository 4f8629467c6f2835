#pragma once

#include "shell/core/plugin.hpp"
#include "shell/plugins/fs/scope.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace shell::plugins {

// File system with path scopes. Its commands test every path against
// scope() (see scope.hpp) before touching the disk, and do both on the
// blocking pool.
class fs_plugin final : public plugin {
public:
    fs_plugin();
    noresult setup(app& application, const nlohmann::json& settings) override;

    fs::path_scope& scope() { return m_scope; }
    const fs::path_scope& scope() const { return m_scope; }

private:
    // The path under `key` of the call, made absolute against the folder
    // that `options.<base_key>` names and normalised, with what the scope
    // needs to test it when the work runs (path_claim::admit).
    result<fs::path_claim> path_arg(const invocation& call, std::string_view key, std::string_view base_key,
                                    fs::last_link last = fs::last_link::follow) const;

    fs::path_scope m_scope;
    const path_resolver* m_paths = nullptr;
};

} // namespace shell::plugins
