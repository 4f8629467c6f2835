#pragma once

#include "shell/ground/result.hpp"
#include "shell/platform/types.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class base_directory {
    home,
    download,
    desktop,
    document,
    picture,
    temp,
    app_config,
    app_data,
    app_local_data,
    app_cache,
    app_log,
};

// "Home", "Download", ... as the pages name them.
std::optional<base_directory> parse_base_directory(std::string_view name);

// The folders behind the base-directory names and the scope variables
// ($HOME, $APPDATA, ...). Application folders are named by the identifier.
class path_resolver {
public:
    path_resolver(user_folders folders, std::string identifier);

    std::string resolve(base_directory dir) const;
    // Replaces a leading variable ("$HOME/**" -> "/home/u/**"); a text
    // without one is returned as it is; an unknown variable is an error.
    result<std::string> expand(std::string_view pattern) const;

    const std::string& identifier() const { return m_identifier; }

private:
    user_folders m_folders;
    std::string m_identifier;
};

// Lexical normalisation of a '/'-separated path: repeated and trailing
// separators, "." and ".." are folded ("/a/b/../c/" -> "/a/c"). ".." above
// the root stays at the root; a relative path keeps its leading "..".
std::string normalize_path(std::string_view path);
// The non-empty '/'-separated parts of a path, as they stand ("." and ".."
// included): "/a//b/" -> {"a", "b"}.
std::vector<std::string_view> path_segments(std::string_view path);
bool is_absolute_path(std::string_view path);
// Joins parts with '/'; an absolute part restarts the path. Normalised.
std::string join_paths(std::span<const std::string> parts);
std::string path_dirname(std::string_view path);
std::string path_basename(std::string_view path);
std::string path_extname(std::string_view path);

} // namespace shell
