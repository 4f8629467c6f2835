#pragma once

#include "shell/ground/binary_body.hpp"
#include "shell/ground/result.hpp"
#include "shell/ground/unique_function.hpp"
#include "shell/platform/main_thread.hpp"
#include "shell/platform/types.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// Everything a backend needs to make one window with one web view.
struct native_window_options : window_flags {
    std::string label; // for the backend's own bookkeeping and diagnostics
    std::string title;
    logical_size inner_size{800, 600};
    std::optional<logical_size> min_size;
    std::optional<logical_size> max_size;
    std::optional<logical_position> position;
    const rgba_image* icon = nullptr; // default window icon, may be null

    // The web view: scripts run at document start in the top frame only, in
    // this order; then `url` is loaded, at once or, without `load_now`, when
    // the shell asks for it (load_url).
    std::vector<std::string> user_scripts;
    std::string url;
    bool load_now = true;
    // The key the bridge script puts into every message (see ipc.hpp); a
    // backend that emulates the page (the fake) needs it, others ignore it.
    std::string bridge_key;
};

// A message the page's bridge posted, with the page the view showed when it
// arrived (its main frame's address).
struct page_message {
    std::string body;
    std::string page_url;
};

struct scheme_request {
    std::string method; // "GET", "POST"
    std::string uri;    // the full request address
    std::optional<binary_body> body;
    std::vector<std::pair<std::string, std::string>> headers; // as the view sent them
    // The transport takes an answer's bytes in a file (the byte channel,
    // which copies them in the kernel); the scheme takes them in memory.
    bool file_answers = false;
    // Where the transport takes a 2xx answer's bytes as they come (the
    // byte channel: a pipe the web process reads meanwhile;
    // ground/answer_sink.hpp), or null. A command may write its answer there
    // itself (invocation::answer_sink), else the transport writes the
    // answer it is given.
    std::shared_ptr<unique_fd> answer_sink;

    // The value of the first header of that name (any letter case).
    std::optional<std::string_view> header(std::string_view name) const {
        const auto same = [](std::string_view a, std::string_view b) {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
                if (lower(a[i]) != lower(b[i])) return false;
            }
            return true;
        };
        for (const auto& [key, value] : headers)
            if (same(key, name)) return std::string_view(value);
        return std::nullopt;
    }
};

struct scheme_response {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers; // beside the content type
    std::vector<std::uint8_t> body;
    // Or, for a request that takes answers in files (file_answers): the
    // body is this file's bytes, and `body` is empty.
    std::optional<binary_body> body_file;
    // A 2xx whose bytes the command wrote into the request's answer sink.
    bool answered_in_sink = false;
};

// Answers, on the main thread. The backend answers the view when called.
using script_reply = unique_function<void(std::string reply_json)>;
using scheme_reply = unique_function<void(scheme_response)>;

// What a native window reports to the shell. All calls on the main thread.
class window_host {
public:
    virtual ~window_host() = default;
    virtual void on_window_event(const window_event_data& event) = 0;
    // The user asked to close the window; true lets the backend destroy it.
    virtual bool on_close_requested() = 0;
    virtual void on_page_message(page_message message, script_reply reply) = 0;
    virtual void on_scheme_request(scheme_request request, scheme_reply reply) = 0;
    // Whether the view may go to `url` (a main-frame or sub-frame navigation).
    virtual bool allow_navigation(std::string_view url) = 0;
    // A new document was committed in the main frame.
    virtual void on_page_committed(std::string_view url) = 0;
};

// One native window with its web view. The front checks the thread and the
// arguments; backends fill in the *_impl members.
class native_window {
public:
    virtual ~native_window() = default;

    noresult show() {
        require_main_thread();
        return show_impl();
    }
    noresult hide() {
        require_main_thread();
        return hide_impl();
    }
    noresult set_focus() {
        require_main_thread();
        return set_focus_impl();
    }
    result<bool> is_visible() const {
        require_main_thread();
        return is_visible_impl();
    }
    result<bool> is_focused() const {
        require_main_thread();
        return is_focused_impl();
    }
    result<bool> is_maximized() const {
        require_main_thread();
        return is_maximized_impl();
    }
    result<bool> is_minimized() const {
        require_main_thread();
        return is_minimized_impl();
    }
    result<bool> is_fullscreen() const {
        require_main_thread();
        return is_fullscreen_impl();
    }
    noresult toggle_maximize() {
        require_main_thread();
        return toggle_maximize_impl();
    }

    noresult set_title(std::string_view title) {
        require_main_thread();
        return set_title_impl(title);
    }
    result<std::string> title() const {
        require_main_thread();
        return title_impl();
    }

    // Sizes are set in logical pixels and read in physical pixels.
    noresult set_size(logical_size size) {
        require_main_thread();
        if (!(size.width > 0) || !(size.height > 0) || size.width > 1e6 || size.height > 1e6)
            return make_error("invalid_size", "window size must be positive");
        return set_size_impl(size);
    }
    result<physical_size> inner_size() const {
        require_main_thread();
        return inner_size_impl();
    }
    result<physical_size> outer_size() const {
        require_main_thread();
        return outer_size_impl();
    }
    result<physical_position> inner_position() const {
        require_main_thread();
        return inner_position_impl();
    }
    result<physical_position> outer_position() const {
        require_main_thread();
        return outer_position_impl();
    }
    noresult set_position(physical_position where) {
        require_main_thread();
        return set_position_impl(where);
    }
    result<double> scale_factor() const {
        require_main_thread();
        return scale_factor_impl();
    }

    // Loads an address into the view; evaluates a script in the top frame.
    noresult load_url(std::string_view url) {
        require_main_thread();
        return load_url_impl(url);
    }
    void evaluate_script(std::string script) {
        require_main_thread();
        evaluate_script_impl(std::move(script));
    }

    // Destroys the window at once (no close request). The host then gets
    // `destroyed`.
    void destroy() {
        require_main_thread();
        destroy_impl();
    }

protected:
    virtual noresult show_impl() = 0;
    virtual noresult hide_impl() = 0;
    virtual noresult set_focus_impl() = 0;
    virtual result<bool> is_visible_impl() const = 0;
    virtual result<bool> is_focused_impl() const = 0;
    virtual result<bool> is_maximized_impl() const = 0;
    virtual result<bool> is_minimized_impl() const = 0;
    virtual result<bool> is_fullscreen_impl() const = 0;
    virtual noresult toggle_maximize_impl() = 0;
    virtual noresult set_title_impl(std::string_view title) = 0;
    virtual result<std::string> title_impl() const = 0;
    virtual noresult set_size_impl(logical_size size) = 0;
    virtual result<physical_size> inner_size_impl() const = 0;
    virtual result<physical_size> outer_size_impl() const = 0;
    virtual result<physical_position> inner_position_impl() const = 0;
    virtual result<physical_position> outer_position_impl() const = 0;
    virtual noresult set_position_impl(physical_position where) = 0;
    virtual result<double> scale_factor_impl() const = 0;
    virtual noresult load_url_impl(std::string_view url) = 0;
    virtual void evaluate_script_impl(std::string script) = 0;
    virtual void destroy_impl() = 0;
};

} // namespace shell
