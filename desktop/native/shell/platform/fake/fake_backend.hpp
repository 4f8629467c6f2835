#pragma once

// The fake platform's parts, each made in a file of its own (as the GTK
// backend has them). Private to platform/fake.
#include "shell/platform/fake/fake_platform.hpp"

#include <memory>

namespace shell::fake {

// A window over its state (fake_window.cpp).
std::unique_ptr<native_window> make_window(platform& owner, std::shared_ptr<window_state> state);
// A tray icon over its state (fake_tray.cpp).
std::unique_ptr<native_tray> make_tray(std::shared_ptr<tray_state> state);
// The services, which answer from what the test set on `owner`
// (fake_services.cpp; the keyring in fake_secrets.cpp).
std::unique_ptr<shell::dialogs> make_dialogs(platform& owner);
std::unique_ptr<shell::clipboard> make_clipboard(platform& owner);
std::unique_ptr<shell::notifier> make_notifier(platform& owner);
std::unique_ptr<shell::opener> make_opener(platform& owner);
std::unique_ptr<shell::secret_store> make_secrets(platform& owner);

} // namespace shell::fake
