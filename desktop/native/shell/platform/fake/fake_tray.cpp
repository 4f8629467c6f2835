// The fake desktop's tray icons, and the clicks and menu choices a test
// gives them.
#include "shell/platform/fake/fake_backend.hpp"

namespace shell::fake {

namespace {

// The shell's tray object and the platform's list share one tray_state, so what the test changes
// through platform::tray() shows in the object's answers. Clicks and menu choices go the other
// way: the platform finds the state by id and calls its host at once, in the caller's thread and
// not through the task queue.
class fake_tray final : public native_tray {
public:
    explicit fake_tray(std::shared_ptr<tray_state> state) : m_state(std::move(state)) {}

protected:
    bool is_embedded_impl() const override { return m_state->embedded; }
    std::optional<rect> geometry_impl() const override { return m_state->geometry; }

private:
    std::shared_ptr<tray_state> m_state;
};

} // namespace

std::unique_ptr<native_tray> make_tray(std::shared_ptr<tray_state> state) {
    return std::make_unique<fake_tray>(std::move(state));
}

result<std::unique_ptr<native_tray>> platform::create_tray_impl(const native_tray_options& options, tray_host& host) {
    if (auto e = injected("create_tray")) return *e;
    auto state = std::make_shared<tray_state>();
    state->options = options;
    // Only the address is kept, so the host must outlive the events sent to this tray.
    state->host = &host;
    m_trays.push_back(state);
    note("create_tray " + options.id);
    return make_tray(state);
}

tray_state* platform::tray(std::string_view id) {
    // An empty id matches the first tray created, and of trays with equal ids the earliest wins.
    for (const auto& t : m_trays)
        if (id.empty() || t->options.id == id) return t.get();
    return nullptr;
}

void platform::tray_event(const shell::tray_event& event, std::string_view id) {
    // An event for an id that no tray has is dropped without an error.
    if (auto* t = tray(id); t && t->host) t->host->on_tray_event(event);
}

void platform::tray_click(mouse_button button, button_state state, rect where, std::string_view id) {
    shell::tray_event e;
    e.kind = tray_event_kind::click;
    e.button = button;
    e.state = state;
    e.rect = where;
    tray_event(e, id);
}

void platform::menu_click(std::string_view item, std::string_view id) {
    if (auto* t = tray(id); t && t->host) t->host->on_menu_event(item);
}

} // namespace shell::fake
