#pragma once

#include "shell/core/acl.hpp"
#include "shell/core/paths.hpp"
#include "shell/ground/result.hpp"

#include <string_view>
#include <vector>

namespace shell::plugins::opener {

// open_url: the URL must match a "url" pattern of the opener's global scope
// ('*' matches any run, '/' included) and no deny pattern; otherwise
// "Not allowed to open url <url>".
noresult check_url(std::string_view url, const scope_values* global);

// open_path: the normalised path must match a "path" pattern of the command
// scopes of the matching grants; otherwise "Not allowed to open path <path>".
noresult check_path(std::string_view path, const std::vector<const scope_values*>& command_scopes,
                    const path_resolver& paths);

} // namespace shell::plugins::opener
