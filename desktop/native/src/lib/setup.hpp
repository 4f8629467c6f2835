#pragma once

#include "shell/core/app.hpp"

namespace zorvu {

// The setup hook: the tray menu and the tray icon "main-tray", the shared
// values TrayAnchor and BlurGraceDeadline (both managed state), focus-loss
// hiding on `main` and hide-on-close on `receive`, `settings`, `help` and
// `transfer-history`. A label that names no window is skipped.
shell::noresult setup_app(shell::app& application);

} // namespace zorvu
