#include "shell/plugins/process/process_plugin.hpp"

#include "shell/core/app.hpp"

#include <limits>

namespace shell::plugins {

namespace {

// Ends the event loop with the code; the page gets its answer first.
void run_exit(invocation call) {
    auto code = read_arg<std::int64_t>(call, "code");
    if (!code) return call.responder.reject(code.err());
    if (*code < std::numeric_limits<int>::min() || *code > std::numeric_limits<int>::max())
        return call.responder.reject(invalid_args("code", call.command, "out of range"), failure_kind::bad_request);
    call.responder.resolve(nullptr);
    call.app->exit(static_cast<int>(*code));
}

} // namespace

process_plugin::process_plugin() : plugin("process") { add_command("exit", "allow-exit", run_exit); }

} // namespace shell::plugins
