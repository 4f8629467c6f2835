#include "shell/core/event_bus.hpp"

#include "shell/core/app.hpp"
#include "shell/core/window.hpp"

#include <algorithm>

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

std::uint64_t event_bus::listen(window& w, std::string event, std::optional<std::string> target,
                                std::int64_t handler) {
    const std::uint64_t id = m_next_id++;
    m_listeners.push_back({id, w.id(), event, target, handler});
    // Events sent to this window before its page listened for them.
    if (!target || *target == w.label()) {
        auto it = m_pending.find({w.label(), event});
        if (it != m_pending.end()) {
            auto queued = std::move(it->second);
            m_pending.erase(it);
            for (const auto& payload : queued) w.deliver_event(delivery(event, handler, payload));
        }
    }
    return id;
}

void event_bus::unlisten(window& w, std::string_view event, std::uint64_t id) {
    std::erase_if(m_listeners, [&](const listener& l) {
        return l.id == id && l.window_id == w.id() && l.event == event;
    });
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
    const auto listeners = m_listeners;
    for (const auto& win : m_app->windows()) {
        for (const auto& l : listeners) {
            if (l.window_id != win->id() || l.event != event) continue;
            const bool matches = l.target ? *l.target == target : win->label() == target;
            if (!matches) continue;
            win->deliver_event(delivery(event, l.handler, payload));
            if (win->label() == target) reached_target = true;
        }
    }
    return reached_target;
}

void event_bus::emit_to(std::string_view target, std::string_view event, const nlohmann::json& payload) {
    if (!deliver_to_label(target, event, payload))
        m_pending[{std::string(target), std::string(event)}].push_back(payload);
}

void event_bus::emit_window_event(window& w, std::string_view event, const nlohmann::json& payload) {
    deliver_to_label(w.label(), event, payload);
}

bool event_bus::listens(const window& w, std::string_view event) const {
    return std::any_of(m_listeners.begin(), m_listeners.end(), [&](const listener& l) {
        return l.window_id == w.id() && l.event == event && (!l.target || *l.target == w.label());
    });
}

void event_bus::forget(std::uint64_t window_id) {
    std::erase_if(m_listeners, [&](const listener& l) { return l.window_id == window_id; });
}

std::size_t event_bus::queued(std::string_view label, std::string_view event) const {
    auto it = m_pending.find({std::string(label), std::string(event)});
    return it == m_pending.end() ? 0 : it->second.size();
}

} // namespace shell
