#include "shell/platform/fake/fake_platform.hpp"

#include "shell/ground/bridge_wire.hpp"

#include <algorithm>
#include <cmath>

namespace shell::fake {

namespace {

std::uint32_t to_physical(double logical, double scale) {
    return static_cast<std::uint32_t>(std::lround(logical * scale));
}

class fake_window final : public native_window {
public:
    fake_window(platform& owner, std::shared_ptr<window_state> state) : m_owner(&owner), m_state(std::move(state)) {}
    ~fake_window() override {
        if (!m_state->destroyed) {
            m_state->destroyed = true;
            m_owner->remove_window(m_state.get());
        }
    }

protected:
    noresult check(std::string_view op) const {
        if (m_state->destroyed) return make_error("window", "window is destroyed");
        if (auto e = m_owner->injected(op, m_state->options.label)) return *e;
        return {};
    }
    void note(std::string_view op, std::string extra = {}) const {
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
        std::snprintf(text, sizeof text, "%gx%g", size.width, size.height);
        note("set_size", text);
        if (m_state->host)
            m_state->host->on_window_event({window_event_kind::resized, {}, physical_size{
                to_physical(size.width, m_state->scale), to_physical(size.height, m_state->scale)}, m_state->scale});
        return {};
    }
    result<physical_size> inner_size_impl() const override {
        if (auto r = check("inner_size"); !r) return r.err();
        return physical_size{to_physical(m_state->size.width, m_state->scale),
                             to_physical(m_state->size.height, m_state->scale)};
    }
    result<physical_size> outer_size_impl() const override {
        if (auto r = check("outer_size"); !r) return r.err();
        return physical_size{to_physical(m_state->size.width, m_state->scale) + m_state->frame.width,
                             to_physical(m_state->size.height, m_state->scale) + m_state->frame.height};
    }
    result<physical_position> inner_position_impl() const override {
        if (auto r = check("inner_position"); !r) return r.err();
        return m_state->position;
    }
    result<physical_position> outer_position_impl() const override {
        if (auto r = check("outer_position"); !r) return r.err();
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
        if (!m_state->destroyed) m_state->scripts.push_back(std::move(script));
    }
    void destroy_impl() override {
        if (m_state->destroyed) return;
        note("destroy");
        m_state->destroyed = true;
        m_state->visible = false;
        m_owner->remove_window(m_state.get());
        if (auto* host = std::exchange(m_state->host, nullptr))
            host->on_window_event({window_event_kind::destroyed, {}, {}, m_state->scale});
    }

private:
    platform* m_owner;
    std::shared_ptr<window_state> m_state;
};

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

class fake_dialogs final : public shell::dialogs {
public:
    explicit fake_dialogs(platform& owner) : m_owner(&owner) {}

protected:
    void open_impl(open_dialog_options, open_dialog_reply reply) override {
        m_owner->note("dialog open");
        if (auto e = m_owner->injected("dialog.open")) return reply(*e);
        if (m_owner->m_open_answers.empty()) return reply(std::optional<std::vector<std::string>>{});
        auto answer = std::move(m_owner->m_open_answers.front());
        m_owner->m_open_answers.pop_front();
        reply(std::move(answer));
    }
    void save_impl(save_dialog_options, save_dialog_reply reply) override {
        m_owner->note("dialog save");
        if (auto e = m_owner->injected("dialog.save")) return reply(*e);
        if (m_owner->m_save_answers.empty()) return reply(std::optional<std::string>{});
        auto answer = std::move(m_owner->m_save_answers.front());
        m_owner->m_save_answers.pop_front();
        reply(std::move(answer));
    }
    void message_impl(message_dialog_options options, message_dialog_reply reply) override {
        m_owner->note("dialog message " + options.message);
        if (auto e = m_owner->injected("dialog.message")) return reply(*e);
        m_owner->m_messages.push_back(std::move(options));
        if (m_owner->m_hold_messages) return m_owner->m_open_messages.push_back(std::move(reply));
        reply(noresult{});
    }

private:
    platform* m_owner;
};

class fake_clipboard final : public shell::clipboard {
public:
    explicit fake_clipboard(platform& owner) : m_owner(&owner) {}

protected:
    void read_text_impl(text_reply reply) override {
        if (auto e = m_owner->injected("clipboard.read")) return reply(*e);
        if (!m_owner->m_clipboard_text) return reply(make_error("clipboard", std::string(k_clipboard_no_text)));
        const std::string& text = *m_owner->m_clipboard_text;
        reply(text.substr(0, text.find('\0')));
    }
    noresult write_text_impl(std::string_view text) override {
        if (auto e = m_owner->injected("clipboard.write")) return *e;
        m_owner->m_clipboard_text = std::string(text);
        return {};
    }

private:
    platform* m_owner;
};

class fake_notifier final : public shell::notifier {
public:
    explicit fake_notifier(platform& owner) : m_owner(&owner) {}

protected:
    void notify_impl(std::string title, std::string body, notify_reply reply) override {
        if (auto e = m_owner->injected("notify")) return reply(*e);
        {
            std::lock_guard lock(m_owner->m_mutex);
            m_owner->m_notifications.push_back({std::move(title), std::move(body)});
        }
        if (m_owner->m_hold_notifications) return m_owner->m_held_notifications.push_back(std::move(reply));
        reply(noresult{});
    }

private:
    platform* m_owner;
};

class fake_opener final : public shell::opener {
public:
    explicit fake_opener(platform& owner) : m_owner(&owner) {}

protected:
    noresult open_url_impl(std::string_view url) override { return record("open_url", url); }
    noresult open_path_impl(std::string_view path) override { return record("open_path", path); }
    noresult reveal_impl(std::string_view path) override { return record("reveal", path); }

private:
    noresult record(std::string_view op, std::string_view what) {
        if (auto e = m_owner->injected(op)) return *e;
        m_owner->m_opened.push_back(std::string(op) + " " + std::string(what));
        return {};
    }
    platform* m_owner;
};

class fake_secrets final : public shell::secret_store {
public:
    explicit fake_secrets(platform& owner) : m_owner(&owner) {}

protected:
    result<std::optional<std::string>> lookup_impl(std::string_view name) override {
        {
            std::unique_lock lock(m_owner->m_mutex);
            ++m_owner->m_secret_lookups;
            m_owner->m_secret_lookups_released.wait(lock, [this] { return !m_owner->m_hold_secret_lookups; });
        }
        if (auto e = m_owner->injected("secrets.lookup")) return *e;
        std::lock_guard lock(m_owner->m_mutex);
        if (!m_owner->m_secret_service) return make_error("secrets", "no Secret Service is reachable");
        auto it = m_owner->m_secret_values.find(name);
        if (it == m_owner->m_secret_values.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    noresult store_impl(std::string_view name, std::string_view, std::string_view secret) override {
        if (auto e = m_owner->injected("secrets.store")) return *e;
        std::lock_guard lock(m_owner->m_mutex);
        if (!m_owner->m_secret_service) return make_error("secrets", "no Secret Service is reachable");
        m_owner->m_secret_values[std::string(name)] = std::string(secret);
        return {};
    }

private:
    platform* m_owner;
};

platform::platform()
    : m_dialogs(std::make_unique<fake_dialogs>(*this)),
      m_clipboard(std::make_unique<fake_clipboard>(*this)),
      m_notifier(std::make_unique<fake_notifier>(*this)),
      m_opener(std::make_unique<fake_opener>(*this)),
      m_secrets(std::make_unique<fake_secrets>(*this)) {
    m_monitors.push_back(monitor{"fake-0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true});
    m_folders = user_folders{"/home/fake",          "/home/fake/Downloads", "/home/fake/Desktop",
                             "/home/fake/Documents", "/home/fake/Pictures",  "/tmp",
                             "/home/fake/.config",   "/home/fake/.local/share", "/home/fake/.cache"};
}

namespace {

// The names claimed on the fake session bus, by holder.
struct fake_session_bus {
    std::mutex mutex;
    std::map<std::string, platform*, std::less<>> holders;
};

fake_session_bus& session_bus() {
    static fake_session_bus bus;
    return bus;
}

} // namespace

platform::~platform() {
    auto& bus = session_bus();
    std::lock_guard lock(bus.mutex);
    std::erase_if(bus.holders, [this](const auto& held) { return held.second == this; });
}

result<instance_claim> platform::claim_instance_impl(const std::string& name, const std::vector<std::string>& arguments,
                                                     launch_handler on_launch) {
    if (auto e = injected("claim_instance")) return *e;
    if (!m_session_bus) return instance_claim::alone;
    auto& bus = session_bus();
    std::lock_guard lock(bus.mutex);
    auto held = bus.holders.find(name);
    if (held == bus.holders.end() || held->second == this) {
        bus.holders[name] = this;
        m_claimed.push_back(name);
        m_on_launch = std::move(on_launch);
        note("claim_instance " + name);
        return instance_claim::first;
    }
    if (auto e = injected("hand_over")) return *e;
    platform* holder = held->second;
    holder->post([holder, arguments] {
        if (holder->m_on_launch) holder->m_on_launch(arguments);
    });
    note("hand_over " + name);
    return instance_claim::handed_over;
}

noresult platform::init_impl(const platform_settings& settings) {
    if (auto e = injected("init")) return *e;
    m_settings = settings;
    m_initialised = true;
    return {};
}

int platform::run_impl(task on_ready) {
    on_ready();
    // Runs what is queued, then returns: a test drives the rest itself.
    while (!m_exit_code && run_pending() > 0) {}
    return m_exit_code.value_or(0);
}

void platform::quit_impl(int code) {
    if (!m_exit_code) m_exit_code = code;
}

void platform::post_impl(task fn) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(fn));
    }
    m_wake.notify_all();
}

void platform::post_after_impl(std::chrono::milliseconds delay, task fn) {
    m_timers.emplace_back(m_now + delay, std::move(fn));
}

std::size_t platform::run_pending() {
    require_main_thread();
    std::size_t n = 0;
    for (;;) {
        task next;
        {
            std::lock_guard lock(m_mutex);
            if (!m_queue.empty()) {
                next = std::move(m_queue.front());
                m_queue.pop_front();
            }
        }
        if (!next) {
            // The earliest delayed task that is due, the first queued of equals.
            auto due = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
                if (it->first <= m_now && (due == m_timers.end() || it->first < due->first)) due = it;
            if (due == m_timers.end()) break;
            next = std::move(due->second);
            m_timers.erase(due);
        }
        next();
        ++n;
    }
    return n;
}

result<std::unique_ptr<native_window>> platform::create_window_impl(const native_window_options& options,
                                                                    window_host& host) {
    if (auto e = injected("create_window", options.label)) return *e;
    auto state = std::make_shared<window_state>();
    state->options = options;
    state->host = &host;
    state->visible = options.visible;
    state->focused = false;
    state->title = options.title;
    state->size = options.inner_size;
    m_windows.push_back(state);
    m_all_windows.push_back(state);
    note("create_window " + options.label);
    auto native = std::make_unique<fake_window>(*this, state);
    if (options.load_now) load_page(*state, options.url);
    return std::unique_ptr<native_window>(std::move(native));
}

void platform::remove_window(const window_state* state) {
    std::erase_if(m_windows, [&](const auto& w) { return w.get() == state; });
}

result<std::unique_ptr<native_tray>> platform::create_tray_impl(const native_tray_options& options, tray_host& host) {
    if (auto e = injected("create_tray")) return *e;
    auto state = std::make_shared<tray_state>();
    state->options = options;
    state->host = &host;
    m_trays.push_back(state);
    note("create_tray " + options.id);
    return std::unique_ptr<native_tray>(std::make_unique<fake_tray>(state));
}

os_info platform::os_impl() const {
    return os_info{"linux", "unix", "x86_64", "Fake 1.0", "", "\n", "fake-host", "en-US"};
}

std::string platform::bridge_transport_impl() const {
    return "((text) => window.__fake_post__(text))";
}

window_probe platform::window(std::string_view label) {
    for (auto it = m_all_windows.rbegin(); it != m_all_windows.rend(); ++it)
        if ((*it)->options.label == label) return window_probe(*this, *it);
    auto missing = std::make_shared<window_state>();
    missing->options.label = std::string(label);
    missing->destroyed = true;
    return window_probe(*this, missing);
}

bool platform::has_window(std::string_view label) const {
    return std::any_of(m_windows.begin(), m_windows.end(), [&](const auto& w) { return w->options.label == label; });
}

std::vector<std::string> platform::window_labels() const {
    std::vector<std::string> out;
    for (const auto& w : m_windows) out.push_back(w->options.label);
    return out;
}

tray_state* platform::tray(std::string_view id) {
    for (const auto& t : m_trays)
        if (id.empty() || t->options.id == id) return t.get();
    return nullptr;
}

void platform::tray_event(const shell::tray_event& event, std::string_view id) {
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

void platform::fail(std::string op, std::string message, int times, std::string label) {
    std::lock_guard lock(m_failures_mutex);
    m_failures.push_back({std::move(op), std::move(label), std::move(message), times});
}

std::optional<error> platform::injected(std::string_view op, std::string_view label) {
    std::lock_guard lock(m_failures_mutex);
    for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
        if (it->op != op || (!it->label.empty() && it->label != label)) continue;
        error e = make_error("injected", it->message);
        if (it->times > 0 && --it->times == 0) m_failures.erase(it);
        return e;
    }
    return std::nullopt;
}

void platform::answer_open_dialog(std::optional<std::vector<std::string>> picks) {
    m_open_answers.push_back(std::move(picks));
}
void platform::answer_save_dialog(std::optional<std::string> pick) { m_save_answers.push_back(std::move(pick)); }
void platform::close_message_dialog() {
    if (m_open_messages.empty()) return;
    auto reply = std::move(m_open_messages.front());
    m_open_messages.pop_front();
    reply(noresult{});
}
void platform::answer_notification(std::optional<std::string> refusal) {
    if (m_held_notifications.empty()) return;
    auto reply = std::move(m_held_notifications.front());
    m_held_notifications.pop_front();
    if (refusal) return reply(make_error("notification", *refusal));
    reply(noresult{});
}
std::optional<std::string> platform::clipboard_text() const { return m_clipboard_text; }
void platform::set_clipboard_text(std::string text) { m_clipboard_text = std::move(text); }
void platform::set_secret_service(bool reachable) {
    std::lock_guard lock(m_mutex);
    m_secret_service = reachable;
}
void platform::set_secret(std::string name, std::string secret) {
    std::lock_guard lock(m_mutex);
    m_secret_values[std::move(name)] = std::move(secret);
}
std::optional<std::string> platform::secret(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    auto it = m_secret_values.find(name);
    if (it == m_secret_values.end()) return std::nullopt;
    return it->second;
}

std::size_t platform::secret_lookups() const {
    std::lock_guard lock(m_mutex);
    return m_secret_lookups;
}
void platform::hold_secret_lookups(bool hold) {
    {
        std::lock_guard lock(m_mutex);
        m_hold_secret_lookups = hold;
    }
    m_secret_lookups_released.notify_all();
}

std::vector<notification> platform::notifications() const {
    std::lock_guard lock(m_mutex);
    return m_notifications;
}

nlohmann::json window_probe::invoke(std::string_view cmd, const nlohmann::json& args) {
    if (m_state->destroyed || !m_state->host) return nlohmann::json{{"ok", false}, {"error", "(no window)"}};
    const nlohmann::json message = {{"cmd", cmd}, {"args", args}, {"key", m_state->options.bridge_key}};
    auto reply = post(message.dump());
    m_owner->run_until([&] { return reply->answered(); });
    if (!reply->json) return nlohmann::json{{"ok", false}, {"error", "(no answer)"}};
    return nlohmann::json::parse(*reply->json);
}

std::shared_ptr<pending_reply> window_probe::post(std::string body, std::optional<std::string> page_url) {
    auto reply = std::make_shared<pending_reply>();
    if (m_state->destroyed || !m_state->host) return reply;
    m_state->host->on_page_message({std::move(body), page_url.value_or(m_state->page_url)},
                                   [reply](std::string json) { reply->json = std::move(json); });
    return reply;
}

scheme_response window_probe::request(std::string uri, std::string method,
                                      std::optional<binary_body> body) {
    return request_with(std::move(uri), std::move(method),
                        {{std::string(ipc::k_key_header), m_state->options.bridge_key}}, std::move(body));
}

scheme_response window_probe::request_with(std::string uri, std::string method,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           std::optional<binary_body> body) {
    auto reply = std::make_shared<pending_reply>();
    if (!m_state->destroyed && m_state->host) {
        m_state->host->on_scheme_request({std::move(method), std::move(uri), std::move(body), std::move(headers)},
                                         [reply](scheme_response r) { reply->response = std::move(r); });
        m_owner->run_until([&] { return reply->answered(); });
    }
    if (!reply->response) return scheme_response{0, {}, {}, {}};
    return std::move(*reply->response);
}

void window_probe::focus(bool focused) {
    if (m_state->destroyed || !m_state->host) return;
    m_state->focused = focused;
    m_state->host->on_window_event({focused ? window_event_kind::focused : window_event_kind::blurred, {}, {}, 1.0});
}

void window_probe::move(physical_position where) {
    if (m_state->destroyed || !m_state->host) return;
    m_state->position = where;
    m_state->host->on_window_event({window_event_kind::moved, where, {}, m_state->scale});
}

bool window_probe::user_close() {
    if (m_state->destroyed || !m_state->host) return false;
    if (!m_state->host->on_close_requested()) return false;
    m_owner->note("destroy " + m_state->options.label);
    m_state->destroyed = true;
    m_state->visible = false;
    m_owner->remove_window(m_state.get());
    if (auto* host = std::exchange(m_state->host, nullptr))
        host->on_window_event({window_event_kind::destroyed, {}, {}, m_state->scale});
    return true;
}

void platform::load_page(window_state& state, std::string_view url) {
    note("load_page " + state.options.label);
    state.page_url = std::string(url);
    if (state.host) state.host->on_page_committed(url);
}

void window_probe::commit(std::string url) {
    if (m_state->destroyed || !m_state->host) return;
    m_state->page_url = url;
    m_state->host->on_page_committed(url);
}

} // namespace shell::fake

namespace shell {

std::unique_ptr<platform> make_platform() { return std::make_unique<fake::platform>(); }

} // namespace shell
