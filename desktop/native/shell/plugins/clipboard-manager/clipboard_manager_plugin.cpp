#include "shell/plugins/clipboard-manager/clipboard_manager_plugin.hpp"

namespace shell::plugins {

clipboard_manager_plugin::clipboard_manager_plugin() : plugin("clipboard-manager") {}

} // namespace shell::plugins
