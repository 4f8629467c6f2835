#pragma once

#include "shell/ground/result.hpp"

#include <filesystem>
#include <string_view>

namespace shell {

// A folder of modules that another process of the program loads (the web
// engine's extension folder): `relative` to the folder of the executable
// `program`, so that a build tree and an install under any prefix each find
// their own. It is used only when nobody but this user or the system could
// have put or changed a module there: the folder and every module in it
// belong to this user or to root and no one else may write them, and no
// folder on the way there, nor on the way to the program, lets another
// user replace what it holds (one that others may write needs the sticky
// bit, as /tmp has). Errors:
// "missing" (no such folder) or "untrusted" (with the reason).
result<std::filesystem::path> trusted_module_folder(const std::filesystem::path& program, std::string_view relative);

} // namespace shell
