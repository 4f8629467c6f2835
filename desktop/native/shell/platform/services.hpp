#pragma once

#include "shell/ground/result.hpp"
#include "shell/ground/unique_function.hpp"
#include "shell/platform/main_thread.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Desktop services the plug-ins reach through the seam. Calls that involve
// the window system are made on the main thread and answer there.
namespace shell {

struct file_filter {
    std::string name;
    std::vector<std::string> extensions;
};

struct open_dialog_options {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    bool directory = false;
    bool multiple = false;
    std::vector<file_filter> filters;
};

struct save_dialog_options {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<file_filter> filters;
};

enum class message_kind { info, warning, error };

struct message_dialog_options {
    std::string message;
    std::optional<std::string> title;
    message_kind kind = message_kind::info;
    std::optional<std::string> ok_label;
};

// Picked paths; nothing when the user cancelled.
using open_dialog_reply = unique_function<void(result<std::optional<std::vector<std::string>>>)>;
using save_dialog_reply = unique_function<void(result<std::optional<std::string>>)>;
using message_dialog_reply = unique_function<void(noresult)>;

class dialogs {
public:
    virtual ~dialogs() = default;
    void open(open_dialog_options options, open_dialog_reply reply) {
        require_main_thread();
        open_impl(std::move(options), std::move(reply));
    }
    void save(save_dialog_options options, save_dialog_reply reply) {
        require_main_thread();
        save_impl(std::move(options), std::move(reply));
    }
    void message(message_dialog_options options, message_dialog_reply reply) {
        require_main_thread();
        message_impl(std::move(options), std::move(reply));
    }

protected:
    virtual void open_impl(open_dialog_options options, open_dialog_reply reply) = 0;
    virtual void save_impl(save_dialog_options options, save_dialog_reply reply) = 0;
    virtual void message_impl(message_dialog_options options, message_dialog_reply reply) = 0;
};

using text_reply = unique_function<void(result<std::string>)>;

// The clipboard's error when it holds no text (empty, or only an image or
// files); the pages show it as it stands.
inline constexpr std::string_view k_clipboard_no_text =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";

// The system clipboard as text. read_text answers on the main thread, once;
// the text ends before its first NUL character.
class clipboard {
public:
    virtual ~clipboard() = default;
    void read_text(text_reply reply) {
        require_main_thread();
        read_text_impl(std::move(reply));
    }
    noresult write_text(std::string_view text) {
        require_main_thread();
        return write_text_impl(text);
    }

protected:
    virtual void read_text_impl(text_reply reply) = 0;
    virtual noresult write_text_impl(std::string_view text) = 0;
};

using notify_reply = unique_function<void(noresult)>;

// Desktop notifications, attributed to the application (its identifier,
// icon and desktop entry). Showing one is a round trip to the notification
// server: notify() returns at once, and `reply` gets the server's answer,
// its refusal, or the failure to reach it within a bounded time, once, on
// the main thread. Nothing waits meanwhile.
class notifier {
public:
    virtual ~notifier() = default;
    void notify(std::string title, std::string body, notify_reply reply) {
        require_main_thread();
        notify_impl(std::move(title), std::move(body), std::move(reply));
    }

protected:
    virtual void notify_impl(std::string title, std::string body, notify_reply reply) = 0;
};

// Opens a URL or a path with the system's default handler.
class opener {
public:
    virtual ~opener() = default;
    noresult open_url(std::string_view url) {
        require_main_thread();
        return open_url_impl(url);
    }
    noresult open_path(std::string_view path) {
        require_main_thread();
        return open_path_impl(path);
    }
    noresult reveal(std::string_view path) {
        require_main_thread();
        return reveal_impl(path);
    }

protected:
    virtual noresult open_url_impl(std::string_view url) = 0;
    virtual noresult open_path_impl(std::string_view path) = 0;
    virtual noresult reveal_impl(std::string_view path) = 0;
};

// The user's secret store (the desktop keyring), for small secrets such as
// keys, found by a name within this application. Blocking (a bus round
// trip, perhaps an unlock prompt): call it from a worker, never from the
// main thread. Neither call creates a keyring or asks the user to make
// one: with no usable keyring both fail, and the caller falls back.
class secret_store {
public:
    virtual ~secret_store() = default;
    // The secret stored under `name`; nothing when there is none; an error
    // when no secret store is reachable or it stays locked.
    result<std::optional<std::string>> lookup(std::string_view name) { return lookup_impl(name); }
    // Stores (or replaces) the secret under `name` in the default keyring;
    // `label` is what the user's keyring tools show.
    noresult store(std::string_view name, std::string_view label, std::string_view secret) {
        return store_impl(name, label, secret);
    }

protected:
    virtual result<std::optional<std::string>> lookup_impl(std::string_view name) = 0;
    virtual noresult store_impl(std::string_view name, std::string_view label, std::string_view secret) = 0;
};

} // namespace shell
