#include "commands/notification.hpp"

#include "shell/plugins/notification/notification_plugin.hpp"

namespace zorvu {

shell::noresult show_notification(shell::app& application, std::string_view title, std::string_view body) {
    auto* notifications = application.plugin<shell::plugins::notification_plugin>();
    if (!notifications) return shell::make_error("notification", "the notification plug-in is not registered");
    return notifications->show(title, body);
}

} // namespace zorvu
