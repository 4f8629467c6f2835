#include "shell/plugins/opener/scope.hpp"

#include "shell/core/glob.hpp"
#include "shell/plugins/fs/scope.hpp"

namespace shell::plugins::opener {

namespace {

bool any_url_match(const std::vector<nlohmann::json>& values, std::string_view url) {
    for (const auto& v : values) {
        if (!v.is_object() || !v.contains("url") || !v.at("url").is_string()) continue;
        auto pattern = wildcard_pattern::create(v.at("url").get<std::string>());
        if (pattern && pattern->matches(url)) return true;
    }
    return false;
}

} // namespace

noresult check_url(std::string_view url, const scope_values* global) {
    const error refused = make_error("not_allowed", "Not allowed to open url " + std::string(url));
    if (!global || any_url_match(global->deny, url) || !any_url_match(global->allow, url)) return refused;
    return {};
}

noresult check_path(std::string_view path, const std::vector<const scope_values*>& command_scopes,
                    const path_resolver& paths) {
    const error refused = make_error("not_allowed", "Not allowed to open path " + std::string(path));
    const std::string normalized = normalize_path(path);
    if (!is_absolute_path(normalized)) return refused;
    bool allowed = false;
    for (const auto* s : command_scopes) {
        if (!s) continue;
        auto deny = fs::path_patterns(s->deny, paths);
        if (!deny) return refused;
        for (const auto& p : *deny)
            if (p.matches(normalized)) return refused;
        auto allow = fs::path_patterns(s->allow, paths);
        if (!allow) return refused;
        for (const auto& p : *allow) allowed = allowed || p.matches(normalized);
    }
    if (!allowed) return refused;
    return {};
}

} // namespace shell::plugins::opener
