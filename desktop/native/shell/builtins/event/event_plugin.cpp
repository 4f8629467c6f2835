/*
 * Lets pages talk to each other through the application's event bus: each command reads its
 * arguments, refuses the call at the first bad one, then passes the rest to `events()`. Listening
 * and unlistening belong to the calling window and so need it alive, while emitting works without
 * it. Two readers shared by the commands check the event name and the optional target.
 */
#include "shell/builtins/event/event_plugin.hpp"

#include "shell/core/app.hpp"

namespace shell {

namespace {

result<std::string> read_event_name(const invocation& call) {
    auto name = read_arg<std::string>(call, "event");
    if (!name) return name;
    // The error names both the argument and the command, so the page can tell which call was
    // wrong. A name such as "file saved" fails on its space; "file:saved" passes.
    if (!valid_event_name(*name))
        return make_error(
            "invalid_args",
            invalid_args("event", call.command, "event names may hold only letters, digits, `-`, `/`, `:` and `_`"));
    return name;
}

// Both cases give the same type, so callers handle one shape: with `required` the optional is
// filled on success, otherwise it may be empty.
result<std::optional<std::string>> read_target(const invocation& call, bool required) {
    if (required) {
        auto t = read_arg<std::string>(call, "target");
        if (!t) return t.take_error();
        return std::optional<std::string>(std::move(*t));
    }
    return read_optional_arg<std::string>(call, "target");
}

// {event, target?, handler}: the listener's id.
void run_listen(invocation call) {
    auto w = call.window.lock();
    if (!w) return call.responder.reject("the calling window was destroyed");
    auto event = read_event_name(call);
    if (!event) return call.responder.reject(event.err());
    auto target = read_target(call, false);
    if (!target) return call.responder.reject(target.err());
    auto handler = read_arg<std::int64_t>(call, "handler");
    if (!handler) return call.responder.reject(handler.err());
    const auto id = call.app->events().listen(*w, std::move(*event), std::move(*target), *handler);
    call.responder.resolve(id);
}

void run_unlisten(invocation call) {
    auto w = call.window.lock();
    if (!w) return call.responder.reject("the calling window was destroyed");
    auto event = read_event_name(call);
    if (!event) return call.responder.reject(event.err());
    auto id = read_arg<std::int64_t>(call, "eventId");
    if (!id) return call.responder.reject(id.err());
    call.app->events().unlisten(*w, *event, static_cast<std::uint64_t>(*id));
    call.responder.resolve(nullptr);
}

void run_emit(invocation call) {
    auto event = read_event_name(call);
    if (!event) return call.responder.reject(event.err());
    // A call without a payload emits JSON null, so listeners still get the event.
    const auto payload = call.args.value("payload", nlohmann::json());
    call.app->events().emit(*event, payload);
    call.responder.resolve(nullptr);
}

void run_emit_to(invocation call) {
    auto target = read_target(call, true);
    if (!target) return call.responder.reject(target.err());
    auto event = read_event_name(call);
    if (!event) return call.responder.reject(event.err());
    const auto payload = call.args.value("payload", nlohmann::json());
    // The first star opens the result, the second the optional, which is filled because the target
    // was read as required.
    call.app->events().emit_to(**target, *event, payload);
    call.responder.resolve(nullptr);
}

} // namespace

event_plugin::event_plugin() : plugin("event") {
    add_command("listen", "allow-listen", run_listen);
    add_command("unlisten", "allow-unlisten", run_unlisten);
    add_command("emit", "allow-emit", run_emit);
    add_command("emit_to", "allow-emit-to", run_emit_to);
}

} // namespace shell
