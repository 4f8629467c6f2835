#pragma once

#include "shell/core/app.hpp"
#include "shell/core/context.hpp"
#include "shell/platform/platform.hpp"

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace zorvu {

// The application context is built on a thread of its own with this stack.
inline constexpr std::size_t k_context_stack_size = 8 * 1024 * 1024;

// A shell builder with only the shell's built-in plug-ins (app, event,
// window, webview, path), the first ones every builder of the program
// registers.
shell::builder make_shell_builder();

// The shell builder with the built-ins, then the program's twelve plug-ins
// (clipboard, dialogs, file system, HTTP client, notifications, OS
// information, process control, shell, opener, deep links, key-value
// store, in that order, then the autostart entry), the invoke handler
// route_command and the setup hook setup_app.
shell::builder make_builder();

// What run_app uses; tests replace parts of it.
struct run_options {
    // Starts the context thread (pthread_create's contract).
    std::function<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)> start_thread = pthread_create;
    // The job of the context thread.
    std::function<shell::result<shell::app_context>()> make_context;
    std::function<std::unique_ptr<shell::platform>()> make_platform = [] { return shell::make_platform(); };
};

// The program's whole start: builder, context thread, build, event loop.
// Never returns: exits with the loop's code, or 101 when start-up fails.
[[noreturn]] void run_app();
[[noreturn]] void run_app(run_options options);

} // namespace zorvu
