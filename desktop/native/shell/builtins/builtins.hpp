#pragma once

#include "shell/core/plugin.hpp"

#include <memory>
#include <vector>

namespace shell {

// The shell's own plug-ins, which a program registers first with the
// builder: "app", "event", "window", "webview" and "path". (The "image",
// "menu", "tray" and "resources" modules have permission manifests but no
// commands here.)
std::vector<std::unique_ptr<plugin>> make_builtin_plugins();

} // namespace shell
