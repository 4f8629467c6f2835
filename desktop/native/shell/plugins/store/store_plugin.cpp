#include "shell/plugins/store/store_plugin.hpp"

namespace shell::plugins {

store_plugin::store_plugin() : plugin("store") {}

} // namespace shell::plugins
