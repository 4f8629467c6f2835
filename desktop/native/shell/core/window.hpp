#pragma once

#include "shell/core/config.hpp"
#include "shell/ground/result.hpp"
#include "shell/platform/native_window.hpp"
#include "shell/platform/types.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class app;
class window;

enum class window_event_type { focus_changed, moved, resized, scale_changed, close_requested, destroyed };

// A window event as the window-event handlers see it. A close request can
// be refused.
class window_event {
public:
    window_event_type type;
    bool focused = false; // for focus_changed
    physical_position position;
    physical_size size;
    double scale_factor = 1.0;

    explicit window_event(window_event_type t) : type(t) {}
    void prevent_close() { m_close_prevented = true; }
    bool close_prevented() const { return m_close_prevented; }

private:
    bool m_close_prevented = false;
};

using window_event_handler = std::function<void(window&, window_event&)>;

// Shell events a window sends its own page.
inline constexpr std::string_view k_event_focus = "zorvu://focus";
inline constexpr std::string_view k_event_blur = "zorvu://blur";
inline constexpr std::string_view k_event_close_requested = "zorvu://close-requested";
inline constexpr std::string_view k_event_resized = "zorvu://resized";

// A window with its web view, known by its label. Handlers keep a
// std::weak_ptr<window>; the application owns the window until it is
// destroyed. All operations run on the main thread.
class window final : public window_host, public std::enable_shared_from_this<window> {
public:
    window(shell::app& application, window_options options, std::uint64_t id, std::string bridge_key);
    ~window() override;

    const std::string& label() const { return m_options.label; }
    std::uint64_t id() const { return m_id; }
    const window_options& options() const { return m_options; }
    shell::app& app() const { return *m_app; }
    const std::string& bridge_key() const { return m_bridge_key; }
    const std::string& page_url() const { return m_page_url; }
    bool destroyed() const { return !m_native; }

    noresult show();
    noresult hide();
    noresult set_focus();
    result<bool> is_visible() const;
    result<bool> is_focused() const;
    result<bool> is_maximized() const;
    result<bool> is_minimized() const;
    result<bool> is_fullscreen() const;
    noresult toggle_maximize();
    noresult set_title(std::string_view title);
    result<std::string> title() const;
    noresult set_size(logical_size size);
    result<physical_size> inner_size() const;
    result<physical_size> outer_size() const;
    result<physical_position> inner_position() const;
    result<physical_position> outer_position() const;
    noresult set_position(physical_position where);
    result<double> scale_factor() const;
    // The monitor that holds the window's centre, or nothing.
    result<std::optional<monitor>> current_monitor() const;

    // A close request from the program: the native handlers run and may
    // refuse it; otherwise the window is destroyed. The page is not asked.
    noresult close();
    void destroy();

    void add_event_handler(window_event_handler handler) { m_handlers.push_back(std::move(handler)); }

    // Runs the page's event callback with {event, handler, payload}.
    void deliver_event(const nlohmann::json& message);
    void attach(std::unique_ptr<native_window> native) { m_native = std::move(native); }
    // The window's page: `url` is what it loads; a window made with its page
    // waiting loads it here, when the shown windows are ready or when it is
    // shown first (once; see app::launch).
    void set_start_page(std::string url, bool loaded) {
        m_start_url = std::move(url);
        m_page_requested = loaded;
    }
    bool page_requested() const { return m_page_requested; }
    noresult load_page();

    // window_host
    void on_window_event(const window_event_data& event) override;
    bool on_close_requested() override;
    void on_page_message(page_message message, script_reply reply) override;
    void on_scheme_request(scheme_request request, scheme_reply reply) override;
    bool allow_navigation(std::string_view url) override;
    void on_page_committed(std::string_view url) override;

private:
    noresult native_missing() const;
    void run_handlers(window_event& event);
    // The platform's window events the window passes on: to its native
    // handlers, and the page's focus, blur and resized events.
    void on_focus_changed(bool focused);
    void on_resized(physical_size size); // a size it had already is no event
    void on_destroyed();

    shell::app* m_app;
    window_options m_options;
    std::uint64_t m_id;
    std::string m_bridge_key;
    std::string m_page_url;
    std::string m_start_url;
    bool m_page_requested = true;
    std::unique_ptr<native_window> m_native;
    std::vector<window_event_handler> m_handlers;
    std::optional<physical_size> m_last_size;
};

// Labels: letters, digits, '-', '/', ':', '_'.
bool valid_label(std::string_view label);

} // namespace shell
