#pragma once

#include "shell/core/app.hpp"

#include <string_view>

namespace zorvu {

// show_notification: one desktop notification with exactly this title and
// body, through the notification plug-in. An empty title stays empty (the
// product name is not put in its place). Blocks for the notifier's round
// trip: called on a worker.
shell::noresult show_notification(shell::app& application, std::string_view title, std::string_view body);

} // namespace zorvu
