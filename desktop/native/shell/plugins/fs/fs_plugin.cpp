#include "shell/plugins/fs/fs_plugin.hpp"

#include "shell/core/app.hpp"

namespace shell::plugins {

fs_plugin::fs_plugin() : plugin("fs") {}

noresult fs_plugin::setup(app& application, const nlohmann::json&) {
    auto scope = fs::path_scope::create(application.authority().global_scope(id()), application.paths());
    if (!scope) return scope.take_error();
    m_scope = std::move(*scope);
    return {};
}

} // namespace shell::plugins
