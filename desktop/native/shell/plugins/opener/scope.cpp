/*
 * Decides whether a URL or a path may be opened, answering with success or a "not_allowed" error.
 * Paths are normalised and then compared with the deny and allow patterns of each scope; URLs are
 * left to the global scope's own matching.
 */
#include "shell/plugins/opener/scope.hpp"

#include "shell/core/path_scope.hpp"

namespace shell::plugins::opener {

namespace {

// Whether a pattern of `values` ({"path": ...}) matches; an error for a
// pattern that is not one.
result<bool> any_path_match(const std::vector<nlohmann::json>& values, const std::string& path,
                            const path_resolver& paths) {
    auto patterns = path_patterns(values, paths);
    // The list is resolved as a whole before comparing, so one bad pattern is an error even if
    // another would match.
    if (!patterns) return patterns.take_error();
    for (const auto& p : *patterns)
        if (p.matches(path)) return true;
    return false;
}

} // namespace

noresult check_url(std::string_view url, const scope_values* global) {
    // A null scope admits nothing.
    if (global && global->admits("url", url)) return {};
    return make_error("not_allowed", "Not allowed to open url " + std::string(url));
}

noresult check_path(std::string_view path, const std::vector<const scope_values*>& command_scopes,
                    const path_resolver& paths) {
    const error refused = make_error("not_allowed", "Not allowed to open path " + std::string(path));
    const std::string normalized = normalize_path(path);
    if (!is_absolute_path(normalized)) return refused;
    bool allowed = false;
    for (const auto* s : command_scopes) {
        if (!s) continue;
        auto denied = any_path_match(s->deny, normalized, paths);
        // A deny pattern that cannot be read refuses as a match does.
        if (!denied || *denied) return refused;
        auto granted = any_path_match(s->allow, normalized, paths);
        if (!granted) return refused;
        // No early return on a grant: with an allow in the first scope and a deny in the second,
        // the path must still be refused. An empty list leaves this false.
        allowed = allowed || *granted;
    }
    if (!allowed) return refused;
    return {};
}

} // namespace shell::plugins::opener
