/*
 * Maps base-directory names and scope variables to folders, and edits '/'-separated paths purely
 * as text, without asking the disk. One table ties a folder's page name and its variable to an
 * enum value; expand looks the variable up there and lets resolve build the folder. The functions
 * that take a path apart or join one rely on normalize_path, so repeated and trailing separators
 * do not change their answers.
 */
#include "shell/core/paths.hpp"

#include <array>
#include <utility>
#include <vector>

namespace shell {

namespace {

struct named_dir {
    std::string_view name;     // as the pages send it
    std::string_view variable; // as scopes write it
    base_directory dir;
};

// A new folder needs a row here, a larger array size and a case in path_resolver::resolve; without
// the row neither its name nor its variable is recognised.
constexpr std::array<named_dir, 11> k_dirs{{
    {"Home", "$HOME", base_directory::home},
    {"Download", "$DOWNLOAD", base_directory::download},
    {"Desktop", "$DESKTOP", base_directory::desktop},
    {"Document", "$DOCUMENT", base_directory::document},
    {"Picture", "$PICTURE", base_directory::picture},
    {"Temp", "$TEMP", base_directory::temp},
    {"AppConfig", "$APPCONFIG", base_directory::app_config},
    {"AppData", "$APPDATA", base_directory::app_data},
    {"AppLocalData", "$APPLOCALDATA", base_directory::app_local_data},
    {"AppCache", "$APPCACHE", base_directory::app_cache},
    {"AppLog", "$APPLOG", base_directory::app_log},
}};

} // namespace

std::optional<base_directory> parse_base_directory(std::string_view name) {
    // The match is exact, including case: "home" finds nothing.
    for (const auto& d : k_dirs)
        if (d.name == name) return d.dir;
    return std::nullopt;
}

path_resolver::path_resolver(user_folders folders, std::string identifier)
    : m_folders(std::move(folders)), m_identifier(std::move(identifier)) {}

std::string path_resolver::resolve(base_directory dir) const {
    switch (dir) {
    case base_directory::home:
        return m_folders.home;
    case base_directory::download:
        return m_folders.download;
    case base_directory::desktop:
        return m_folders.desktop;
    case base_directory::document:
        return m_folders.document;
    case base_directory::picture:
        return m_folders.picture;
    case base_directory::temp:
        return m_folders.temp;
    case base_directory::app_config:
        return normalize_path(m_folders.config_home + "/" + m_identifier);
    // Both names lead to the same folder.
    case base_directory::app_data:
    case base_directory::app_local_data:
        return normalize_path(m_folders.data_home + "/" + m_identifier);
    case base_directory::app_cache:
        return normalize_path(m_folders.cache_home + "/" + m_identifier);
    case base_directory::app_log:
        // The logs lie inside the application's data folder.
        return normalize_path(m_folders.data_home + "/" + m_identifier + "/logs");
    }
    // Reached only by a value that is none of the enumerators.
    return {};
}

result<std::string> path_resolver::expand(std::string_view pattern) const {
    if (pattern.empty() || pattern[0] != '$') return std::string(pattern);
    const std::size_t end = pattern.find('/');
    // The variable runs up to the first '/', or to the end without one, and is compared whole:
    // "$HOMEX/a" is an unknown variable, not $HOME with something added.
    const std::string_view variable = pattern.substr(0, end);
    for (const auto& d : k_dirs) {
        if (d.variable != variable) continue;
        std::string base = resolve(d.dir);
        if (end == std::string_view::npos) return base;
        // The rest is added as written, wildcards and ".." included; nothing is normalised here.
        return base + std::string(pattern.substr(end));
    }
    return make_error("invalid_scope", "unknown path variable " + std::string(variable));
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path[0] == '/'; }

// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        // An empty part, from a leading or doubled separator, is skipped.
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::string normalize_path(std::string_view path) {
    const bool absolute = is_absolute_path(path);
    std::vector<std::string_view> kept;
    for (std::string_view seg : path_segments(path)) {
        if (seg == ".") continue;
        if (seg == "..") {
            // Only a real name can be taken back. "a/../../b" drops "a", keeps the second ".." and
            // gives "../b"; in "/../b" there is nothing to drop, so the ".." vanishes and "/b" is
            // left.
            if (!kept.empty() && kept.back() != "..") kept.pop_back();
            else if (!absolute) kept.push_back(seg);
            continue;
        }
        kept.push_back(seg);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    // A relative path that folds to nothing, such as "" or "a/..", becomes the current folder.
    if (out.empty()) out = ".";
    return out;
}

std::string join_paths(std::span<const std::string> parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        // The first non-empty part is taken without a separator, or a relative path would become
        // absolute. {"/a", "b", "/c", "d"} gives "/c/d".
        if (is_absolute_path(part) || joined.empty()) joined = part;
        else joined += "/" + part;
    }
    return normalize_path(joined);
}

std::string path_dirname(std::string_view path) {
    const std::string norm = normalize_path(path);
    const std::size_t slash = norm.rfind('/');
    // A lone name lies in ".", while "/a" and "/" both give "/".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return norm.substr(0, slash);
}

std::string path_basename(std::string_view path) {
    const std::string norm = normalize_path(path);
    if (norm == "/") return "";
    const std::size_t slash = norm.rfind('/');
    return slash == std::string::npos ? norm : norm.substr(slash + 1);
}

std::string path_extname(std::string_view path) {
    const std::string base = path_basename(path);
    const std::size_t dot = base.rfind('.');
    // A leading dot marks no extension: ".profile" gives "", "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0) return "";
    return base.substr(dot + 1);
}

} // namespace shell
