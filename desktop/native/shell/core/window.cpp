/*
 * Sits between the native window and the rest of the application: calls go down to m_native, and
 * native events come back up to the registered handlers, the page and the application. While
 * m_native is null, the calls that need it give an error or do nothing. A window ends in two
 * steps: destroy() asks the native side, and on_destroyed(), once that reports back, runs the last
 * handlers, drops m_native and tells the application. A close from the program enters through
 * close(), one from the native side through on_close_requested().
 */
#include "shell/core/window.hpp"

#include "shell/core/app.hpp"
#include "shell/core/ipc.hpp"

namespace shell {

bool valid_label(std::string_view label) {
    if (label.empty()) return false;
    for (char c : label) {
        // Plain ASCII ranges, so the locale has no say and the bytes of a letter such as "é" are
        // refused.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

window::window(shell::app& application, window_options options, std::uint64_t id, std::string bridge_key)
    : m_app(&application), m_options(std::move(options)), m_id(id), m_bridge_key(std::move(bridge_key)) {}

window::~window() = default;

noresult window::native_missing() const { return make_error("window", "window " + m_options.label + " was destroyed"); }

noresult window::show() {
    if (!m_native) return native_missing();
    // A window whose page still waits its turn is shown with it loading.
    if (auto loaded = load_page(); !loaded) return loaded;
    return m_native->show();
}

noresult window::load_page() {
    if (!m_native) return native_missing();
    if (m_page_requested) return {};
    // Set before the load, so a call that arrives while load_url runs doesn't start a second one.
    // A failed load leaves it set too, and later calls then return success without loading.
    m_page_requested = true;
    return m_native->load_url(m_start_url);
}
noresult window::hide() { return m_native ? m_native->hide() : native_missing(); }
noresult window::set_focus() { return m_native ? m_native->set_focus() : native_missing(); }

result<bool> window::is_visible() const {
    // native_missing() returns a noresult; take_error() lifts the error out of it so that a result
    // of another type can carry it. The getters below do the same.
    if (!m_native) return native_missing().take_error();
    return m_native->is_visible();
}
result<bool> window::is_focused() const {
    if (!m_native) return native_missing().take_error();
    return m_native->is_focused();
}
result<bool> window::is_maximized() const {
    if (!m_native) return native_missing().take_error();
    return m_native->is_maximized();
}
result<bool> window::is_minimized() const {
    if (!m_native) return native_missing().take_error();
    return m_native->is_minimized();
}
result<bool> window::is_fullscreen() const {
    if (!m_native) return native_missing().take_error();
    return m_native->is_fullscreen();
}
noresult window::toggle_maximize() {
    // Tested before m_native: a window that can't be maximized reports success and does nothing,
    // even once it is destroyed.
    if (!m_options.maximizable) return {};
    return m_native ? m_native->toggle_maximize() : native_missing();
}
noresult window::set_title(std::string_view title) {
    if (!m_native) return native_missing();
    return m_native->set_title(title);
}
result<std::string> window::title() const {
    if (!m_native) return native_missing().take_error();
    return m_native->title();
}
noresult window::set_size(logical_size size) { return m_native ? m_native->set_size(size) : native_missing(); }
result<physical_size> window::inner_size() const {
    if (!m_native) return native_missing().take_error();
    return m_native->inner_size();
}
result<physical_size> window::outer_size() const {
    if (!m_native) return native_missing().take_error();
    return m_native->outer_size();
}
result<physical_position> window::inner_position() const {
    if (!m_native) return native_missing().take_error();
    return m_native->inner_position();
}
result<physical_position> window::outer_position() const {
    if (!m_native) return native_missing().take_error();
    return m_native->outer_position();
}
noresult window::set_position(physical_position where) {
    return m_native ? m_native->set_position(where) : native_missing();
}
result<double> window::scale_factor() const {
    if (!m_native) return native_missing().take_error();
    return m_native->scale_factor();
}

result<std::optional<monitor>> window::current_monitor() const {
    // The outer position and size count the window's frame in, and both are in physical pixels, so
    // they can be added.
    auto pos = outer_position();
    if (!pos) return pos.take_error();
    auto size = outer_size();
    if (!size) return size.take_error();
    // Dividing by 2.0 keeps a half pixel: x = 100 with a width of 801 gives 500.5.
    const double cx = pos->x + size->width / 2.0;
    const double cy = pos->y + size->height / 2.0;
    return m_app->platform().monitor_from_point(cx, cy);
}

void window::run_handlers(window_event& event) {
    // A handler may add handlers; those see the next event.
    const std::size_t count = m_handlers.size();
    for (std::size_t i = 0; i < count; ++i) m_handlers[i](*this, event);
}

noresult window::close() {
    if (!m_native) return native_missing();
    window_event event(window_event_type::close_requested);
    run_handlers(event);
    // A refused close is a success as well, so the result doesn't tell the caller whether the
    // window is going away.
    if (event.close_prevented()) return {};
    destroy();
    return {};
}

void window::destroy() {
    // Makes a repeated call harmless once on_destroyed() has dropped the native window.
    if (!m_native) return;
    // The backend reports `destroyed`, which removes the window from the
    // application; keep this object alive until then.
    auto self = shared_from_this();
    m_native->destroy();
}

void window::deliver_event(const nlohmann::json& message) {
    // Without a native window there is no page to run the script in, and the message is dropped
    // silently.
    if (m_native) m_native->evaluate_script(ipc::event_script(message));
}

void window::on_window_event(const window_event_data& data) {
    switch (data.kind) {
    case window_event_kind::focused:
    case window_event_kind::blurred:
        // Both kinds share one path, which gets true for focused and false for blurred.
        return on_focus_changed(data.kind == window_event_kind::focused);
    case window_event_kind::moved: {
        window_event event(window_event_type::moved);
        event.position = data.position;
        return run_handlers(event);
    }
    case window_event_kind::resized:
        return on_resized(data.size);
    case window_event_kind::scale_changed: {
        window_event event(window_event_type::scale_changed);
        event.scale_factor = data.scale_factor;
        return run_handlers(event);
    }
    case window_event_kind::destroyed:
        return on_destroyed();
    }
}

void window::on_focus_changed(bool focused) {
    window_event event(window_event_type::focus_changed);
    event.focused = focused;
    // The native handlers hear of the change before the page does; on_resized() keeps the same
    // order.
    run_handlers(event);
    m_app->events().emit_window_event(*this, focused ? k_event_focus : k_event_blur, nullptr);
}

void window::on_resized(physical_size size) {
    // m_last_size starts empty, so the first reported size passes. After that only a change does:
    // 800x600 reported twice in a row gives one event.
    if (m_last_size == size) return;
    // Stored before the handlers run, so a report of the same size that arrives during them is
    // dropped too.
    m_last_size = size;
    window_event event(window_event_type::resized);
    event.size = size;
    run_handlers(event);
    m_app->events().emit_window_event(*this, k_event_resized, {{"width", size.width}, {"height", size.height}});
}

void window::on_destroyed() {
    auto self = shared_from_this(); // alive until the application has let go of it
    window_event event(window_event_type::destroyed);
    // The handlers run while destroyed() is still false; the application is told last, when it is
    // true.
    run_handlers(event);
    m_native.reset();
    m_app->window_destroyed(*this);
}

bool window::on_close_requested() {
    // Unlike close(), this only gives an answer and destroys nothing itself: true when neither a
    // handler nor a listening page holds the window open.
    window_event event(window_event_type::close_requested);
    run_handlers(event);
    // A listening page hears of every close request, also of one a native
    // handler refused (the window was hidden, say, and the page lets go of
    // what it showed); its listening refuses the close, and the page then
    // hides or closes the window itself.
    const bool page_listens = m_app->events().listens(*this, k_event_close_requested);
    if (page_listens) m_app->events().emit_window_event(*this, k_event_close_requested, nullptr);
    return !event.close_prevented() && !page_listens;
}

void window::on_page_message(page_message message, script_reply reply) {
    m_app->handle_page_message(*this, std::move(message), std::move(reply));
}

void window::on_scheme_request(scheme_request request, scheme_reply reply) {
    m_app->handle_scheme_request(*this, std::move(request), std::move(reply));
}

bool window::allow_navigation(std::string_view url) {
    // The two about: addresses must match as a whole, so "about:blank#top" is refused unless
    // is_app_page() accepts it.
    return m_app->is_app_page(url) || url == "about:blank" || url == "about:srcdoc";
}

void window::on_page_committed(std::string_view url) {
    m_page_url = std::string(url);
    // A new document: the old page's listeners are gone with it.
    m_app->events().forget(m_id);
}

} // namespace shell
