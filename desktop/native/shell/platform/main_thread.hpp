#pragma once

namespace shell {

// The thread that runs the event loop. Set once when the platform is made.
void mark_main_thread();
bool is_main_thread();

// Window-system calls are made on the main thread only; a call from elsewhere
// is a bug, reported and stopped at once (also in release builds). The call
// site comes from the compiler's builtins rather than std::source_location,
// which the clang of the sanitizer and fuzzing builds cannot use with this
// standard library.
void require_main_thread(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                         const char* function = __builtin_FUNCTION());

} // namespace shell
