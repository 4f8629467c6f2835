#include "shell/plugins/deep-link/deep_link_plugin.hpp"

namespace shell::plugins {

deep_link_plugin::deep_link_plugin() : plugin("deep-link") {}

} // namespace shell::plugins
