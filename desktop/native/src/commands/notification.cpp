/*
 * Passes a title and body to the notification plug-in and answers from its callback.
 */
#include "commands/notification.hpp"

#include "shell/plugins/notification/notification_plugin.hpp"

namespace zorvu {

void show_notification(shell::app& application, std::string title, std::string body, shell::responder reply) {
    auto* notifications = application.plugin<shell::plugins::notification_plugin>();
    if (!notifications) return reply.reject("the notification plug-in is not registered");
    // The callback owns the responder from here, so the missing plug-in has to be rejected before
    // this move.
    notifications->show(std::move(title), std::move(body), [reply = std::move(reply)](shell::noresult shown) mutable {
        if (!shown) return reply.reject(shown.err().message);
        reply.resolve(nullptr);
    });
}

} // namespace zorvu
