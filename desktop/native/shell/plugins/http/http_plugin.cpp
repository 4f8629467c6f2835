#include "shell/plugins/http/http_plugin.hpp"

namespace shell::plugins {

http_plugin::http_plugin() : plugin("http") {}

} // namespace shell::plugins
