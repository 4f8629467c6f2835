#pragma once

#include "shell/core/acl.hpp"
#include "shell/core/glob.hpp"
#include "shell/core/paths.hpp"
#include "shell/ground/result.hpp"
#include "shell/plugins/fs/real_path.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::plugins::fs {

// The file-system scope: the allow and deny path patterns of the resolved
// table (variables expanded), and what the user picked in dialogs during
// this run. Shared by all windows; safe from any thread. Paths are tested
// as they lie on the disk, so a link can lead out of the scope neither by
// pointing there nor by being put in the place of a folder the patterns
// name; the folders the patterns start from are taken as they lie on the
// disk too, so one that is itself a link (a Downloads folder on another
// disk) holds what it holds. Testing asks the disk: blocking.
class path_scope {
public:
    path_scope() = default;
    static result<path_scope> create(const scope_values* values, const path_resolver& paths);
    path_scope(path_scope&& other) noexcept;
    path_scope& operator=(path_scope&& other) noexcept;

    // Normalises `path` (".." and "." folded), resolves its links
    // (resolve_links, the last name as `last` says) and tests where it
    // leads against the patterns, their folders resolved now; answers where
    // it leads, or fails with "forbidden path: <path>" (the normalised
    // path). `extra` are the command scopes of the matching grants.
    result<std::string> check(std::string_view path, last_link last = last_link::follow,
                              const std::vector<const scope_values*>& extra = {},
                              const path_resolver* paths = nullptr) const;

    // Run-time additions: a picked file; a picked folder with its direct
    // entries, or with everything below it. What the picked path is on the
    // disk when it is picked (its links resolved) is added.
    void allow_file(std::string_view path);
    void allow_directory(std::string_view path, bool recursive);

    // A pattern whose leading folder (`root`) is taken literally and, when
    // `resolve_root`, where that folder lies on the disk at each test; a
    // pick's root was resolved when it was picked.
    struct rooted_pattern {
        std::string root;
        bool resolve_root = true;
        path_pattern pattern;
        // Whether `real` (a path as it lies on the disk) matches, the root
        // lying at `base`.
        bool matches(std::string_view real, const std::string& base) const;
    };

private:
    mutable std::mutex m_mutex;
    std::vector<rooted_pattern> m_allow;
    std::vector<rooted_pattern> m_deny;
};
// A path a call names, tested when the work runs (testing asks the disk).
struct path_claim {
    const path_scope* scope = nullptr;
    std::string path; // absolute, normalised
    last_link last = last_link::follow;
    std::vector<const scope_values*> extra;
    const path_resolver* paths = nullptr;

    // The path and where it lies, or "forbidden path: <path>".
    result<disk_path> admit() const;
};

// A path argument made absolute: a base folder named in the call is put in
// front of a relative path. A relative path without one stays relative (and
// is then refused by the scope).
std::string resolve_path(std::string_view path, std::optional<base_directory> base, const path_resolver& paths);

// Patterns from scope values {"path": "..."}; variables are expanded.
result<std::vector<path_pattern>> path_patterns(const std::vector<nlohmann::json>& values, const path_resolver& paths);
// The same with the folder each starts from: a leading variable's, or the
// leading names without a wildcard.
result<std::vector<path_scope::rooted_pattern>> rooted_patterns(const std::vector<nlohmann::json>& values,
                                                                const path_resolver& paths);

// A literal path as a pattern (wildcard characters escaped by sets).
std::string literal_pattern(std::string_view path);

} // namespace shell::plugins::fs
