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
    // At most this many events wait for one window label, whatever their
    // names; past it the oldest is dropped (with a console line), so that a
    // label whose page never listens cannot hold memory for the whole run.
    static constexpr std::size_t k_max_queued_per_label = 128;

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

    struct queued_event {
        std::string event;
        nlohmann::json payload;
    };
    struct label_queue {
        std::deque<queued_event> events; // in emit order
        bool dropping = false;           // the console has been told
    };
    void enqueue(std::string_view target, std::string_view event, const nlohmann::json& payload);

    app* m_app;
    std::uint64_t m_next_id = 1;
    std::vector<listener> m_listeners;                         // in order of registration
    std::map<std::string, label_queue, std::less<>> m_pending; // by label
};

} // namespace shell
