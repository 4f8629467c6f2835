#pragma once

#include "shell/core/app.hpp"

#include <string>

namespace zorvu {

// show_notification: one desktop notification with exactly this title and
// body, through the notification plug-in. An empty title stays empty (the
// product name is not put in its place). Returns at once; `reply` is
// answered when the notification server has answered (null), refused or
// not answered in time (its error).
void show_notification(shell::app& application, std::string title, std::string body, shell::responder reply);

} // namespace zorvu
