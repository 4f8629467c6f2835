// The fake platform itself: its start, the loop a test drives by hand with
// the manual clock, and the failures a test injects. Windows, tray, services,
// keyring and the session bus are in files of their own (fake_backend.hpp).
#include "shell/platform/fake/fake_backend.hpp"

namespace shell::fake {

platform::platform()
    : m_dialogs(make_dialogs(*this)),
      m_clipboard(make_clipboard(*this)),
      m_notifier(make_notifier(*this)),
      m_opener(make_opener(*this)),
      m_secrets(make_secrets(*this)) {
    m_monitors.push_back(monitor{"fake-0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true});
    m_folders = user_folders{"/home/fake",           "/home/fake/Downloads",    "/home/fake/Desktop",
                             "/home/fake/Documents", "/home/fake/Pictures",     "/tmp",
                             "/home/fake/.config",   "/home/fake/.local/share", "/home/fake/.cache"};
}

platform::~platform() { release_instance(); }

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

os_info platform::os_impl() const {
    return os_info{"linux", "unix", "x86_64", "Fake 1.0", "", "\n", "fake-host", "en-US"};
}

std::string platform::bridge_transport_impl() const { return "((text) => window.__fake_post__(text))"; }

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

} // namespace shell::fake

namespace shell {

std::unique_ptr<platform> make_platform() { return std::make_unique<fake::platform>(); }

} // namespace shell
