/*
 * Routes named JSON events to the listeners that pages register, and keeps events whose addressee
 * does not listen yet. Both emit_to and emit_window_event go through deliver_to_label, but only
 * emit_to queues an event that did not reach the target window itself. A later listen call takes
 * the matching events out of that queue and delivers them. Listeners are tied to a window id and
 * waiting events to a label, so forget removes a page's listeners and leaves the events for the
 * next page under the same label.
 */
#include "shell/core/event_bus.hpp"

#include "shell/core/app.hpp"
#include "shell/core/window.hpp"

#include <algorithm>
#include <cstdio>

namespace shell {

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {

nlohmann::json delivery(std::string_view event, std::int64_t handler, const nlohmann::json& payload) {
    return {{"event", event}, {"handler", handler}, {"payload", payload}};
}

} // namespace

std::uint64_t event_bus::listen(window& w, std::string event, std::optional<std::string> target, std::int64_t handler) {
    const std::uint64_t id = m_next_id++;
    // The listener is registered before the queue is replayed below, so its place in the list does
    // not depend on what was waiting.
    m_listeners.push_back({id, w.id(), event, target, handler});
    // Events sent to this window before its page listened for them.
    if (!target || *target == w.label()) {
        auto it = m_pending.find(w.label());
        if (it != m_pending.end()) {
            // Matching events are moved out first and delivered only once the queue is consistent
            // again, as `it` may be erased before the loop runs.
            std::vector<nlohmann::json> taken;
            std::erase_if(it->second.events, [&](queued_event& q) {
                if (q.event != event) return false;
                taken.push_back(std::move(q.payload));
                return true;
            });
            // Room in the queue arms the console line again: a later overflow of this label is a
            // new case worth reporting.
            if (it->second.events.empty()) m_pending.erase(it);
            else if (it->second.events.size() < k_max_queued_per_label) it->second.dropping = false;
            for (const auto& payload : taken) w.deliver_event(delivery(event, handler, payload));
        }
    }
    return id;
}

void event_bus::unlisten(window& w, std::string_view event, std::uint64_t id) {
    // Id, window and event name must all match, so a window cannot remove another's listener, and
    // an unknown id changes nothing.
    std::erase_if(m_listeners,
                  [&](const listener& l) { return l.id == id && l.window_id == w.id() && l.event == event; });
}

void event_bus::emit(std::string_view event, const nlohmann::json& payload) {
    const auto listeners = m_listeners; // a delivery may not change this pass
    for (const auto& win : m_app->windows()) {
        for (const auto& l : listeners)
            if (l.window_id == win->id() && l.event == event && !l.target)
                win->deliver_event(delivery(event, l.handler, payload));
    }
}

bool event_bus::deliver_to_label(std::string_view target, std::string_view event, const nlohmann::json& payload) {
    bool reached_target = false;
    // A copy, so that a listen or unlisten set off by a delivery cannot invalidate the iterators
    // of this loop.
    const auto listeners = m_listeners;
    for (const auto& win : m_app->windows()) {
        for (const auto& l : listeners) {
            if (l.window_id != win->id() || l.event != event) continue;
            // A listener in window "main" with target "side" gets what is sent to "side"; without
            // a target it gets what is sent to "main".
            const bool matches = l.target ? *l.target == target : win->label() == target;
            if (!matches) continue;
            win->deliver_event(delivery(event, l.handler, payload));
            // Only the addressed window counts. If "main" merely watches "side", the event is
            // delivered to "main" and emit_to still queues it for "side".
            if (win->label() == target) reached_target = true;
        }
    }
    return reached_target;
}

void event_bus::emit_to(std::string_view target, std::string_view event, const nlohmann::json& payload) {
    if (!deliver_to_label(target, event, payload)) enqueue(target, event, payload);
}

void event_bus::enqueue(std::string_view target, std::string_view event, const nlohmann::json& payload) {
    auto it = m_pending.find(target);
    if (it == m_pending.end()) it = m_pending.emplace(std::string(target), label_queue{}).first;
    label_queue& queue = it->second;
    // With 128 events waiting, the next one pushes out the oldest and the size stays at 128. The
    // flag limits the console to one line per overflow, not one per lost event.
    if (queue.events.size() >= k_max_queued_per_label) {
        queue.events.pop_front();
        if (!queue.dropping) {
            queue.dropping = true;
            std::fprintf(stderr,
                         "shell: more than %zu events wait for window `%s`, whose page does not listen for them; "
                         "dropping the oldest\n",
                         k_max_queued_per_label, it->first.c_str());
        }
    }
    queue.events.push_back({std::string(event), payload});
}

void event_bus::emit_window_event(window& w, std::string_view event, const nlohmann::json& payload) {
    deliver_to_label(w.label(), event, payload);
}

bool event_bus::listens(const window& w, std::string_view event) const {
    return std::any_of(m_listeners.begin(), m_listeners.end(), [&](const listener& l) {
        // Narrower than deliver_to_label: a listener in another window that targets this label
        // does not count here.
        return l.window_id == w.id() && l.event == event && (!l.target || *l.target == w.label());
    });
}

void event_bus::forget(std::uint64_t window_id) {
    std::erase_if(m_listeners, [&](const listener& l) { return l.window_id == window_id; });
}

std::size_t event_bus::queued(std::string_view label, std::string_view event) const {
    auto it = m_pending.find(label);
    if (it == m_pending.end()) return 0;
    return static_cast<std::size_t>(std::count_if(it->second.events.begin(), it->second.events.end(),
                                                  [&](const queued_event& q) { return q.event == event; }));
}

} // namespace shell
