#pragma once

// Work off the page's thread, for the web process extension
// (byte_channel_extension.cpp).
#include <functional>

namespace shell::gtk::web_extension {

// Runs `work` on one of GLib's worker threads, then `done` on the page's
// thread. The job may be freed on the worker thread, so `done` (which may
// hold the page's values) is taken out and destroyed where it runs.
void off_thread(std::function<void()> work, std::function<void()> done);

} // namespace shell::gtk::web_extension
