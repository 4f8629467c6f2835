#pragma once

#include <source_location>

namespace shell {

// The thread that runs the event loop. Set once when the platform is made.
void mark_main_thread();
bool is_main_thread();

// Window-system calls are made on the main thread only; a call from elsewhere
// is a bug, reported and stopped at once (also in release builds).
void require_main_thread(std::source_location where = std::source_location::current());

} // namespace shell
