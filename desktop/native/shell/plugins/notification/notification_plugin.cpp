#include "shell/plugins/notification/notification_plugin.hpp"

namespace shell::plugins {

notification_plugin::notification_plugin() : plugin("notification") {}

} // namespace shell::plugins
