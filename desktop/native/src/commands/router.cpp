#include "commands/router.hpp"

#include "commands/clipboard.hpp"
#include "commands/device_info.hpp"
#include "commands/files.hpp"
#include "commands/frames.hpp"
#include "commands/notification.hpp"
#include "commands/qr_code.hpp"

#include "shell/core/app.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace zorvu {

namespace {

namespace names = command_names;

enum class command {
    show_notification,
    get_device_info,
    read_clipboard,
    copy_to_clipboard,
    save_file,
    open_file,
    generate_qr_code,
    sync_help_window_frame,
    sync_settings_window_frame,
    sync_main_popover_frame,
};

// Exact names only (case counts, no trimming): first by length, then in full.
std::optional<command> match(std::string_view name) {
    switch (name.size()) {
    case names::save_file.size(): // == open_file.size()
        if (name == names::save_file) return command::save_file;
        if (name == names::open_file) return command::open_file;
        break;
    case names::read_clipboard.size():
        if (name == names::read_clipboard) return command::read_clipboard;
        break;
    case names::get_device_info.size():
        if (name == names::get_device_info) return command::get_device_info;
        break;
    case names::generate_qr_code.size():
        if (name == names::generate_qr_code) return command::generate_qr_code;
        break;
    case names::copy_to_clipboard.size(): // == show_notification.size()
        if (name == names::copy_to_clipboard) return command::copy_to_clipboard;
        if (name == names::show_notification) return command::show_notification;
        break;
    case names::sync_help_window_frame.size():
        if (name == names::sync_help_window_frame) return command::sync_help_window_frame;
        break;
    case names::sync_main_popover_frame.size():
        if (name == names::sync_main_popover_frame) return command::sync_main_popover_frame;
        break;
    case names::sync_settings_window_frame.size():
        if (name == names::sync_settings_window_frame) return command::sync_settings_window_frame;
        break;
    default: break;
    }
    return std::nullopt;
}

static_assert(names::save_file.size() == names::open_file.size());
static_assert(names::copy_to_clipboard.size() == names::show_notification.size());

// Reads one JSON argument; a missing key, a wrong type or a raw-bytes
// payload rejects the call with the standard text and gives nothing.
template <class T>
std::optional<T> take(shell::invocation& call, std::string_view key) {
    auto value = shell::read_json_arg<T>(call, key);
    if (!value) {
        call.responder.reject(value.err().message, shell::failure_kind::bad_request);
        return std::nullopt;
    }
    return std::move(*value);
}

void answer(shell::responder& r, shell::noresult done) {
    if (!done) return r.reject(done.err().message);
    r.resolve(nullptr);
}

// The bodies of the seven task commands, each run on a worker with the
// call. `app` is the call's application (from the calling window); it is
// read first and cannot fail.
void run_show_notification(shell::invocation call) {
    auto title = take<std::string>(call, "title");
    if (!title) return;
    auto body = take<std::string>(call, "body");
    if (!body) return;
    show_notification(*call.app, std::move(*title), std::move(*body), std::move(call.responder));
}

void run_get_device_info(shell::invocation call) {
    // Reads no argument: whatever the page sent is ignored.
    call.responder.resolve(to_json(get_device_info()));
}

void run_read_clipboard(shell::invocation call) { read_clipboard(*call.app, std::move(call.responder)); }

void run_copy_to_clipboard(shell::invocation call) {
    auto text = take<std::string>(call, "text");
    if (!text) return;
    copy_to_clipboard(*call.app, std::move(*text), std::move(call.responder));
}

void run_save_file(shell::invocation call) {
    auto file_name = take<std::string>(call, "fileName");
    if (!file_name) return;
    auto content = take<std::vector<std::uint8_t>>(call, "content");
    if (!content) return;
    save_file(*call.app, *file_name, std::move(*content), std::move(call.responder));
}

void run_open_file(shell::invocation call) {
    auto path = take<std::string>(call, "path");
    if (!path) return;
    open_file(*call.app, std::move(*path), std::move(call.responder));
}

void run_generate_qr_code(shell::invocation call) {
    auto data = take<std::string>(call, "data");
    if (!data) return;
    auto svg = render_qr_svg(*data);
    if (!svg) return call.responder.reject(svg.err().message);
    call.responder.resolve(std::move(*svg));
}

// Moves the call into a new task on the worker pool and returns at once.
bool as_task(shell::invocation call, void (*body)(shell::invocation)) {
    shell::app* application = call.app;
    application->spawn([call = std::move(call), body]() mutable { body(std::move(call)); });
    return true;
}

// The frame commands: at once, on the main thread.
bool run_frame(shell::invocation call, shell::noresult (*body)(shell::app&, double, double)) {
    auto width = take<double>(call, "width");
    if (!width) return true;
    auto height = take<double>(call, "height");
    if (!height) return true;
    answer(call.responder, body(*call.app, *width, *height));
    return true;
}

bool run_sync_main_popover_frame(shell::invocation call) {
    const auto anchor = call.app->state<TrayAnchor>();
    if (!anchor) {
        call.responder.reject(shell::state_not_managed("state", call.command), shell::failure_kind::bad_request);
        return true;
    }
    auto width = take<double>(call, "width");
    if (!width) return true;
    auto height = take<double>(call, "height");
    if (!height) return true;
    answer(call.responder, sync_main_popover_frame(*call.app, *anchor, *width, *height));
    return true;
}

} // namespace

bool route_command(shell::invocation& call) {
    const auto which = match(call.command);
    if (!which) return false;
    shell::invocation taken = std::move(call);
    switch (*which) {
    case command::show_notification: return as_task(std::move(taken), run_show_notification);
    case command::get_device_info: return as_task(std::move(taken), run_get_device_info);
    case command::read_clipboard: return as_task(std::move(taken), run_read_clipboard);
    case command::copy_to_clipboard: return as_task(std::move(taken), run_copy_to_clipboard);
    case command::save_file: return as_task(std::move(taken), run_save_file);
    case command::open_file: return as_task(std::move(taken), run_open_file);
    case command::generate_qr_code: return as_task(std::move(taken), run_generate_qr_code);
    case command::sync_help_window_frame: return run_frame(std::move(taken), sync_help_window_frame);
    case command::sync_settings_window_frame: return run_frame(std::move(taken), sync_settings_window_frame);
    case command::sync_main_popover_frame: return run_sync_main_popover_frame(std::move(taken));
    }
    return true;
}

} // namespace zorvu
