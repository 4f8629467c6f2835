#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class app;
class window;

// Names: letters, digits, '-', '/', ':', '_'.
bool valid_event_name(std::string_view name);

// Events between pages. Listeners belong to a window's current page; an
// event sent to a window that has no listener for it yet waits for that
// window's first listener, in order. Main thread only.
class event_bus {
public:
    explicit event_bus(app& application) : m_app(&application) {}

    // Without a target the listener gets events emitted to all and those
    // emitted to its own window's label; with one, only events emitted to
    // that label. Returns the listener id.
    std::uint64_t listen(window& w, std::string event, std::optional<std::string> target, std::int64_t handler);
    void unlisten(window& w, std::string_view event, std::uint64_t id);

    void emit(std::string_view event, const nlohmann::json& payload);
    void emit_to(std::string_view target, std::string_view event, const nlohmann::json& payload);
    // A shell event of a window to its own label; not kept for later.
    void emit_window_event(window& w, std::string_view event, const nlohmann::json& payload);

    // Whether the page of `w` listens for `event` sent to its label.
    bool listens(const window& w, std::string_view event) const;
    // The page of the window was replaced or the window is gone.
    void forget(std::uint64_t window_id);
    std::size_t queued(std::string_view label, std::string_view event) const;

private:
    struct listener {
        std::uint64_t id;
        std::uint64_t window_id;
        std::string event;
        std::optional<std::string> target;
        std::int64_t handler;
    };
    // Delivers to every listener that gets an event sent to `target`;
    // returns whether one of them sits in the window labelled `target`.
    bool deliver_to_label(std::string_view target, std::string_view event, const nlohmann::json& payload);

    app* m_app;
    std::uint64_t m_next_id = 1;
    std::vector<listener> m_listeners; // in order of registration
    std::map<std::pair<std::string, std::string>, std::deque<nlohmann::json>> m_pending; // (label, event)
};

} // namespace shell
