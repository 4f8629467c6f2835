// The fake desktop's windows: what the shell asks of a window is done on
// its state and recorded in the platform's log; a page "loads" at once.
#include "shell/platform/fake/fake_backend.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace shell::fake {

namespace {

// Each window is a window_state shared by the platform's lists, the native window the shell owns
// and the probes a test asks for. Most calls of the shell pass check(), then read or change that
// state, and host events are delivered inside the call that causes them. Sizes are kept in logical
// units and turned into physical pixels by the window's scale, rounded to the nearest, when they
// are reported. A window that ends leaves the live list but stays in the list of all windows, so a
// probe can still look at it.
std::uint32_t to_physical(double logical, double scale) {
    return static_cast<std::uint32_t>(std::lround(logical * scale));
}

class fake_window final : public native_window {
public:
    fake_window(platform& owner, std::shared_ptr<window_state> state) : m_owner(&owner), m_state(std::move(state)) {}
    // Dropping the native window without destroy() only marks the state and takes it off the live
    // list: no "destroy" entry is logged and the host gets no event. After destroy() there is
    // nothing left to do here.
    ~fake_window() override {
        if (!m_state->destroyed) {
            m_state->destroyed = true;
            m_owner->remove_window(m_state.get());
        }
    }

protected:
    noresult check(std::string_view op) const {
        // Tested before the injected failures, so a call on a destroyed window does not use one
        // up.
        if (m_state->destroyed) return make_error("window", "window is destroyed");
        if (auto e = m_owner->injected(op, m_state->options.label)) return *e;
        return {};
    }
    void note(std::string_view op, std::string extra = {}) const {
        // Gives entries such as "show main" or, with extra text, "set_size main 800x600".
        m_owner->note(std::string(op) + " " + m_state->options.label + (extra.empty() ? "" : " " + extra));
    }

    noresult show_impl() override {
        if (auto r = check("show"); !r) return r;
        m_state->visible = true;
        note("show");
        return {};
    }
    noresult hide_impl() override {
        if (auto r = check("hide"); !r) return r;
        m_state->visible = false;
        note("hide");
        return {};
    }
    noresult set_focus_impl() override {
        if (auto r = check("set_focus"); !r) return r;
        note("set_focus");
        // The focus event itself comes from the test (window_probe::focus),
        // as a desktop would deliver it later.
        m_state->focused = true;
        return {};
    }
    result<bool> is_visible_impl() const override {
        if (auto r = check("is_visible"); !r) return r.err();
        return m_state->visible;
    }
    result<bool> is_focused_impl() const override {
        if (auto r = check("is_focused"); !r) return r.err();
        return m_state->focused;
    }
    result<bool> is_maximized_impl() const override {
        if (auto r = check("is_maximized"); !r) return r.err();
        return m_state->maximized;
    }
    result<bool> is_minimized_impl() const override {
        if (auto r = check("is_minimized"); !r) return r.err();
        return m_state->minimized;
    }
    result<bool> is_fullscreen_impl() const override {
        if (auto r = check("is_fullscreen"); !r) return r.err();
        return m_state->fullscreen;
    }
    noresult toggle_maximize_impl() override {
        if (auto r = check("toggle_maximize"); !r) return r;
        // Only the flag flips: the size stays as it was, and no log entry or host event is made.
        m_state->maximized = !m_state->maximized;
        return {};
    }
    noresult set_title_impl(std::string_view title) override {
        if (auto r = check("set_title"); !r) return r;
        m_state->title = std::string(title);
        note("set_title", m_state->title);
        return {};
    }
    result<std::string> title_impl() const override {
        if (auto r = check("title"); !r) return r.err();
        return m_state->title;
    }
    noresult set_size_impl(logical_size size) override {
        if (auto r = check("set_size"); !r) return r;
        m_state->size = size;
        char text[64];
        // %g leaves out trailing zeros, so 800.0 by 600.5 is logged as "800x600.5". It writes at
        // most six significant digits, so two numbers fit the buffer with room to spare.
        std::snprintf(text, sizeof text, "%gx%g", size.width, size.height);
        note("set_size", text);
        // The state already has the new size, so a host that asks for inner_size from its handler
        // gets it. The event carries physical pixels: 800x600 at scale 1.5 is reported as
        // 1200x900.
        if (m_state->host)
            m_state->host->on_window_event(
                {window_event_kind::resized,
                 {},
                 physical_size{to_physical(size.width, m_state->scale), to_physical(size.height, m_state->scale)},
                 m_state->scale});
        return {};
    }
    result<physical_size> inner_size_impl() const override {
        if (auto r = check("inner_size"); !r) return r.err();
        return physical_size{to_physical(m_state->size.width, m_state->scale),
                             to_physical(m_state->size.height, m_state->scale)};
    }
    result<physical_size> outer_size_impl() const override {
        if (auto r = check("outer_size"); !r) return r.err();
        // The frame is added after scaling, as it is in physical pixels already: a width of 800 at
        // scale 1.5 with a frame of 10 gives 1210.
        return physical_size{to_physical(m_state->size.width, m_state->scale) + m_state->frame.width,
                             to_physical(m_state->size.height, m_state->scale) + m_state->frame.height};
    }
    result<physical_position> inner_position_impl() const override {
        if (auto r = check("inner_position"); !r) return r.err();
        return m_state->position;
    }
    result<physical_position> outer_position_impl() const override {
        if (auto r = check("outer_position"); !r) return r.err();
        // The same point as the inner position: the frame adds to the outer size but does not
        // shift the origin.
        return m_state->position;
    }
    noresult set_position_impl(physical_position where) override {
        if (auto r = check("set_position"); !r) return r;
        m_state->position = where;
        note("set_position", std::to_string(where.x) + "," + std::to_string(where.y));
        return {};
    }
    result<double> scale_factor_impl() const override {
        if (auto r = check("scale_factor"); !r) return r.err();
        return m_state->scale;
    }
    noresult load_url_impl(std::string_view url) override {
        if (auto r = check("load_url"); !r) return r;
        m_owner->load_page(*m_state, url);
        return {};
    }
    void evaluate_script_impl(std::string script) override {
        // There is no result to carry an error, so a script for a destroyed window is dropped
        // silently, and injected failures are not asked for.
        if (!m_state->destroyed) m_state->scripts.push_back(std::move(script));
    }
    void destroy_impl() override {
        // The test keeps a second destroy from logging again.
        if (!m_state->destroyed) m_owner->end_window(*m_state);
    }

private:
    platform* m_owner;
    std::shared_ptr<window_state> m_state;
};

} // namespace

std::unique_ptr<native_window> make_window(platform& owner, std::shared_ptr<window_state> state) {
    return std::make_unique<fake_window>(owner, std::move(state));
}

result<std::unique_ptr<native_window>> platform::create_window_impl(const native_window_options& options,
                                                                    window_host& host) {
    // Asked for before anything is recorded, so a failed creation leaves no window and no log
    // entry.
    if (auto e = injected("create_window", options.label)) return *e;
    auto state = std::make_shared<window_state>();
    state->options = options;
    state->host = &host;
    state->visible = options.visible;
    state->focused = false;
    state->title = options.title;
    state->size = options.inner_size;
    m_windows.push_back(state);
    // The second list keeps the state alive after the window has left m_windows, which lets
    // window() find it later.
    m_all_windows.push_back(state);
    note("create_window " + options.label);
    auto native = make_window(*this, state);
    // The load happens before the native window is returned, so the host hears on_page_committed
    // while the caller does not have the window yet.
    if (options.load_now) load_page(*state, options.url);
    return native;
}

void platform::remove_window(const window_state* state) {
    // Compared by address and not by label, so another window with the same label stays. A state
    // that is no longer in the list changes nothing.
    std::erase_if(m_windows, [&](const auto& w) { return w.get() == state; });
}

void platform::end_window(window_state& state) {
    note("destroy " + state.options.label);
    // Set before the host is told, so a handler that calls destroy() again, or drops the native
    // window, does not end it twice.
    state.destroyed = true;
    state.visible = false;
    remove_window(&state);
    // The host pointer is cleared before the call, so the host hears of the end once and load_page
    // or set_size cannot reach it through this state afterwards.
    if (auto* host = std::exchange(state.host, nullptr))
        host->on_window_event({window_event_kind::destroyed, {}, {}, state.scale});
}

void platform::load_page(window_state& state, std::string_view url) {
    note("load_page " + state.options.label);
    // Stored before the host is told, so a handler that looks at the page's address finds the new
    // one.
    state.page_url = std::string(url);
    if (state.host) state.host->on_page_committed(url);
}

window_probe platform::window(std::string_view label) {
    // Searched from the newest, so when a label is used again after its window was destroyed, the
    // probe shows the later window.
    for (auto it = m_all_windows.rbegin(); it != m_all_windows.rend(); ++it)
        if ((*it)->options.label == label) return window_probe(*this, *it);
    // An unknown label still gives a probe, on a fresh state marked destroyed that is in neither
    // list, so the caller has no null to handle.
    auto missing = std::make_shared<window_state>();
    missing->options.label = std::string(label);
    missing->destroyed = true;
    return window_probe(*this, missing);
}

bool platform::has_window(std::string_view label) const {
    // Looks at live windows only, so it can be false for a label whose destroyed window window()
    // still finds.
    return std::any_of(m_windows.begin(), m_windows.end(), [&](const auto& w) { return w->options.label == label; });
}

std::vector<std::string> platform::window_labels() const {
    std::vector<std::string> out;
    for (const auto& w : m_windows) out.push_back(w->options.label);
    return out;
}

} // namespace shell::fake
