#pragma once

#include "shell/core/acl.hpp"
#include "shell/core/glob.hpp"
#include "shell/core/paths.hpp"
#include "shell/core/result.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::plugins::fs {

// The file-system scope: the allow and deny path patterns of the resolved
// table (variables expanded), and what the user picked in dialogs during
// this run. Shared by all windows; safe from any thread.
class path_scope {
public:
    path_scope() = default;
    static result<path_scope> create(const scope_values* values, const path_resolver& paths);
    path_scope(path_scope&& other) noexcept;
    path_scope& operator=(path_scope&& other) noexcept;

    // Normalises `path` (".." and "." folded) and tests it; fails with
    // "forbidden path: <path>" (the normalised path). `extra` are the
    // command scopes of the matching grants.
    result<std::string> check(std::string_view path, const std::vector<const scope_values*>& extra = {},
                              const path_resolver* paths = nullptr) const;

    // Run-time additions: a picked file; a picked folder with its direct
    // entries, or with everything below it.
    void allow_file(std::string_view path);
    void allow_directory(std::string_view path, bool recursive);

private:
    mutable std::mutex m_mutex;
    std::vector<path_pattern> m_allow;
    std::vector<path_pattern> m_deny;
};

// A path argument made absolute: a base folder named in the call is put in
// front of a relative path. A relative path without one stays relative (and
// is then refused by the scope).
std::string resolve_path(std::string_view path, std::optional<base_directory> base, const path_resolver& paths);

// Patterns from scope values {"path": "..."}; variables are expanded.
result<std::vector<path_pattern>> path_patterns(const std::vector<nlohmann::json>& values, const path_resolver& paths);

// A literal path as a pattern (wildcard characters escaped by sets).
std::string literal_pattern(std::string_view path);

} // namespace shell::plugins::fs
