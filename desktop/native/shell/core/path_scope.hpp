#pragma once

#include "shell/core/acl.hpp"
#include "shell/core/glob.hpp"
#include "shell/core/paths.hpp"
#include "shell/core/real_path.hpp"
#include "shell/ground/result.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// A path pattern with the folder it starts from (`root`), taken literally
// and, when `resolve_root`, where that folder lies on the disk at each
// test; a pick's root was resolved when it was picked.
struct rooted_pattern {
    std::string root;
    bool resolve_root = true;
    path_pattern pattern;
    // Whether `real` (a path as it lies on the disk) matches, the root
    // lying at `base`.
    bool matches(std::string_view real, const std::string& base) const;
};

// What the user picked in the dialogs during this run: files, and folders
// with their direct entries or with everything below them, each as it lay
// on the disk when it was picked (its links resolved), so a link put in
// its place later leads nowhere new. One for the whole application, which
// the path scopes admit besides their patterns; safe from any thread.
class picked_paths {
public:
    void allow_file(std::string_view path);
    void allow_directory(std::string_view path, bool recursive);
    std::vector<rooted_pattern> patterns() const;

private:
    mutable std::mutex m_mutex;
    std::vector<rooted_pattern> m_allow;
};

// A path scope: the allow and deny path patterns of a scope of the
// resolved table (variables expanded), and the picks of this run. Paths
// are tested as they lie on the disk, so a link can lead out of the scope
// neither by pointing there nor by being put in the place of a folder the
// patterns name; the folders the patterns start from are taken as they
// lie on the disk too, so one that is itself a link (a Downloads folder
// on another disk) holds what it holds. Testing asks the disk: blocking.
// Safe from any thread.
class path_scope {
public:
    path_scope() = default;
    // `picks`, when given, must outlive the scope.
    static result<path_scope> create(const scope_values* values, const path_resolver& paths,
                                     const picked_paths* picks = nullptr);

    // Normalises `path` (".." and "." folded), resolves its links
    // (resolve_links, the last name as `last` says) and tests where it
    // leads against the patterns, their folders resolved now; answers where
    // it leads, or fails with "forbidden path: <path>" (the normalised
    // path). `extra` are the command scopes of the matching grants.
    result<std::string> check(std::string_view path, last_link last = last_link::follow,
                              const std::vector<const scope_values*>& extra = {},
                              const path_resolver* paths = nullptr) const;

private:
    std::vector<rooted_pattern> m_allow;
    std::vector<rooted_pattern> m_deny;
    const picked_paths* m_picks = nullptr;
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
result<std::vector<rooted_pattern>> rooted_patterns(const std::vector<nlohmann::json>& values,
                                                    const path_resolver& paths);

// A literal path as a pattern (wildcard characters escaped by sets).
std::string literal_pattern(std::string_view path);

} // namespace shell
