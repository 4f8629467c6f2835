#include "shell/plugins/dialog/dialog_plugin.hpp"

namespace shell::plugins {

dialog_plugin::dialog_plugin() : plugin("dialog") {}

} // namespace shell::plugins
