#include "commands/router.hpp"

#include "commands/clipboard.hpp"
#include "commands/device_info.hpp"
#include "commands/files.hpp"
#include "commands/frames.hpp"
#include "commands/notification.hpp"
#include "commands/qr_code.hpp"

#include "shell/core/app.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace zorvu {

namespace {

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

// The frame commands.
void run_frame(shell::invocation call, shell::noresult (*body)(shell::app&, double, double)) {
    auto width = take<double>(call, "width");
    if (!width) return;
    auto height = take<double>(call, "height");
    if (!height) return;
    answer(call.responder, body(*call.app, *width, *height));
}

void run_sync_main_popover_frame(shell::invocation call) {
    const auto anchor = call.app->state<TrayAnchor>();
    if (!anchor)
        return call.responder.reject(shell::state_not_managed("state", call.command), shell::failure_kind::bad_request);
    auto width = take<double>(call, "width");
    if (!width) return;
    auto height = take<double>(call, "height");
    if (!height) return;
    answer(call.responder, sync_main_popover_frame(*call.app, *anchor, *width, *height));
}

enum class runs {
    as_task, // moved into a new task on the worker pool; the router returns at once
    at_once, // on the main thread, before the router returns
};

struct command_row {
    std::string_view name;
    void (*run)(shell::invocation call);
    runs where;
};

// The commands: a new one is a row here.
constexpr command_row k_commands[] = {
    {"show_notification", run_show_notification, runs::as_task},
    {"get_device_info", run_get_device_info, runs::as_task},
    {"read_clipboard", run_read_clipboard, runs::as_task},
    {"copy_to_clipboard", run_copy_to_clipboard, runs::as_task},
    {"save_file", run_save_file, runs::as_task},
    {"open_file", run_open_file, runs::as_task},
    {"generate_qr_code", run_generate_qr_code, runs::as_task},
    {"sync_help_window_frame", [](shell::invocation call) { run_frame(std::move(call), sync_help_window_frame); },
     runs::at_once},
    {"sync_settings_window_frame",
     [](shell::invocation call) { run_frame(std::move(call), sync_settings_window_frame); }, runs::at_once},
    {"sync_main_popover_frame", run_sync_main_popover_frame, runs::at_once},
};

constexpr bool names_are_unique() {
    for (std::size_t i = 0; i < std::size(k_commands); ++i)
        for (std::size_t j = i + 1; j < std::size(k_commands); ++j)
            if (k_commands[i].name == k_commands[j].name) return false;
    return true;
}
static_assert(names_are_unique());

// Exact names only (case counts, no trimming). Ten names: a scan, each
// comparison refusing on the length first.
const command_row* match(std::string_view name) {
    const auto* row = std::ranges::find(k_commands, name, &command_row::name);
    return row == std::end(k_commands) ? nullptr : row;
}

} // namespace

bool route_command(shell::invocation& call) {
    const command_row* row = match(call.command);
    if (!row) return false;
    shell::invocation taken = std::move(call);
    if (row->where == runs::at_once) {
        row->run(std::move(taken));
        return true;
    }
    shell::app* application = taken.app;
    application->spawn([call = std::move(taken), run = row->run]() mutable { run(std::move(call)); });
    return true;
}

} // namespace zorvu
