#pragma once

#include "shell/platform/fake/fake_window.hpp"
#include "shell/platform/platform.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// An in-memory desktop for tests: windows, monitors with work areas, a tray
// that takes injected clicks, a manual clock, scripted dialogs, a clipboard,
// a recording notifier and opener, and injected failures. The "page" of a
// window is emulated: tests post bridge messages and app-scheme requests,
// and read the scripts the shell ran in it (event deliveries; the tests'
// support reads them back).
namespace shell::fake {

using namespace std::chrono_literals;

struct tray_state {
    native_tray_options options;
    tray_host* host = nullptr;
    bool embedded = true;
    std::optional<rect> geometry;
};

struct notification {
    std::string title;
    std::string body;
};

class platform final : public shell::platform {
public:
    platform();
    ~platform() override;

    // Loop.
    // Runs queued tasks, and the delayed ones whose time has come on the
    // manual clock; returns how many.
    std::size_t run_pending();
    // Runs queued tasks until `done()` or the deadline (real time).
    template <class Pred>
    bool run_until(Pred done, std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            run_pending();
            if (done()) return true;
            std::unique_lock lock(m_mutex);
            if (!m_queue.empty()) continue;
            if (m_wake.wait_until(lock, deadline) == std::cv_status::timeout && m_queue.empty()) {
                lock.unlock();
                run_pending();
                return done();
            }
        }
    }
    std::optional<int> exit_code() const { return m_exit_code; }
    const platform_settings& settings() const { return m_settings; }
    bool initialised() const { return m_initialised; }

    // Clock.
    void advance(std::chrono::nanoseconds by) { m_now += by; }
    void set_now(instant t) { m_now = t; }

    // Windows.
    window_probe window(std::string_view label);
    bool has_window(std::string_view label) const;
    std::vector<std::string> window_labels() const; // live ones, creation order
    const std::vector<std::string>& log() const { return m_log; }
    void clear_log() { m_log.clear(); }
    void note(std::string entry) { m_log.push_back(std::move(entry)); }
    // Commits `url` in the window (a load commits at once here).
    void load_page(window_state& state, std::string_view url);

    // Desktop.
    void set_monitors(std::vector<monitor> monitors) { m_monitors = std::move(monitors); }
    void set_cursor(physical_position p) { m_cursor = p; }
    void set_theme(shell::theme t) { m_theme = t; }
    void set_folders(user_folders f) { m_folders = std::move(f); }
    void set_command_line(std::vector<std::string> args) { m_args = std::move(args); }
    void set_launch_command(std::vector<std::string> command) { m_launch = std::move(command); }

    // The session bus, in memory and shared by every fake platform of the
    // process: a name claimed by one is held until it is destroyed, and a
    // later claim of it hands its arguments to the holder's loop. Without
    // a bus (false) a claim finds nothing to claim. Injected failures:
    // "claim_instance" (the claim itself), "hand_over" (the holder does
    // not take the arguments).
    void set_session_bus(bool reachable) { m_session_bus = reachable; }
    const std::vector<std::string>& claimed_names() const { return m_claimed; }

    // Tray.
    tray_state* tray(std::string_view id = {});
    void tray_click(mouse_button button, button_state state, rect where, std::string_view id = {});
    void tray_event(const tray_event& event, std::string_view id = {});
    void menu_click(std::string_view item, std::string_view id = {});

    // Failures: the next `times` calls of `op` (optionally on one window
    // label) fail with `message`; times < 0 fails them all.
    void fail(std::string op, std::string message, int times = 1, std::string label = {});
    // The injected failure for `op` on `label`, if one is due (consumed).
    std::optional<error> injected(std::string_view op, std::string_view label = {});

    // Services.
    void answer_open_dialog(std::optional<std::vector<std::string>> picks);
    void answer_save_dialog(std::optional<std::string> pick);
    // Message boxes shown, in order. Held ones stay open until the test
    // closes them (the oldest first), as a user would.
    const std::vector<message_dialog_options>& message_dialogs() const { return m_messages; }
    void hold_message_dialogs(bool hold) { m_hold_messages = hold; }
    std::size_t open_message_dialogs() const { return m_open_messages.size(); }
    void close_message_dialog();
    std::optional<std::string> clipboard_text() const;
    void set_clipboard_text(std::string text);
    // Notifications sent, in order (a refused one too). Held ones wait for
    // the server's answer until the test gives it (the oldest first), as a
    // slow or silent notification server would.
    std::vector<notification> notifications() const;
    void hold_notifications(bool hold) { m_hold_notifications = hold; }
    std::size_t held_notifications() const { return m_held_notifications.size(); }
    void answer_notification(std::optional<std::string> refusal = std::nullopt);
    const std::vector<std::string>& opened() const { return m_opened; }
    // The keyring: reachable or not (as when no Secret Service runs), and
    // its secrets by name. Injected failures: "secrets.lookup", "secrets.store".
    void set_secret_service(bool reachable);
    void set_secret(std::string name, std::string secret);
    std::optional<std::string> secret(std::string_view name) const;
    // The lookups asked so far. Held ones wait until the hold ends, as a
    // slow Secret Service keeps its callers.
    std::size_t secret_lookups() const;
    void hold_secret_lookups(bool hold);

    // For the fakes' own objects.
    void remove_window(const window_state* state);
    // The window is destroyed: recorded, taken off the live ones, and its
    // host told (once).
    void end_window(window_state& state);

private:
    friend class fake_dialogs;
    friend class fake_clipboard;
    friend class fake_notifier;
    friend class fake_opener;
    friend class fake_secrets;

    noresult init_impl(const platform_settings& settings) override;
    result<instance_claim> claim_instance_impl(const std::string& name, const std::vector<std::string>& arguments,
                                               launch_handler on_launch) override;
    int run_impl(task on_ready) override;
    void quit_impl(int code) override;
    void post_impl(task fn) override;
    void post_after_impl(std::chrono::milliseconds delay, task fn) override;
    instant now_impl() const override { return m_now; }
    result<std::unique_ptr<native_window>> create_window_impl(const native_window_options& options,
                                                              window_host& host) override;
    std::vector<monitor> monitors_impl() const override { return m_monitors; }
    result<physical_position> cursor_position_impl() const override { return m_cursor; }
    shell::theme theme_impl() const override { return m_theme; }
    result<std::unique_ptr<native_tray>> create_tray_impl(const native_tray_options& options, tray_host& host) override;
    user_folders folders_impl() const override { return m_folders; }
    os_info os_impl() const override;
    std::vector<std::string> command_line_impl() const override { return m_args; }
    std::vector<std::string> launch_command_impl() const override { return m_launch; }
    std::string bridge_transport_impl() const override;
    shell::dialogs& dialogs_impl() override { return *m_dialogs; }
    shell::clipboard& clipboard_impl() override { return *m_clipboard; }
    shell::notifier& notifier_impl() override { return *m_notifier; }
    shell::opener& opener_impl() override { return *m_opener; }
    shell::secret_store& secrets_impl() override { return *m_secrets; }
    // Gives up the names this platform holds on the session bus
    // (fake_instance.cpp).
    void release_instance();

    struct failure {
        std::string op;
        std::string label;
        std::string message;
        int times;
    };

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<task> m_queue;
    // Delayed tasks in the order they were queued, each with its time on
    // the manual clock; run_pending runs those whose time has come.
    std::vector<std::pair<instant, task>> m_timers;

    platform_settings m_settings;
    bool m_initialised = false;
    std::optional<int> m_exit_code;
    instant m_now = instant{} + std::chrono::hours(1);
    std::vector<std::shared_ptr<window_state>> m_windows; // live, creation order
    std::vector<std::shared_ptr<window_state>> m_all_windows;
    std::vector<std::shared_ptr<tray_state>> m_trays;
    std::vector<monitor> m_monitors;
    physical_position m_cursor;
    shell::theme m_theme = shell::theme::light;
    user_folders m_folders;
    std::vector<std::string> m_args{"zorvu"};
    std::vector<std::string> m_launch{"/opt/zorvu/bin/zorvu"};
    bool m_session_bus = true;
    std::vector<std::string> m_claimed;
    launch_handler m_on_launch;
    std::vector<std::string> m_log;
    std::vector<failure> m_failures; // guarded by m_failures_mutex: services fail on workers too
    std::mutex m_failures_mutex;

    std::unique_ptr<shell::dialogs> m_dialogs;
    std::unique_ptr<shell::clipboard> m_clipboard;
    std::unique_ptr<shell::notifier> m_notifier;
    std::unique_ptr<shell::opener> m_opener;
    std::unique_ptr<shell::secret_store> m_secrets;
    std::deque<std::optional<std::vector<std::string>>> m_open_answers;
    std::deque<std::optional<std::string>> m_save_answers;
    std::vector<message_dialog_options> m_messages;
    bool m_hold_messages = false;
    std::deque<message_dialog_reply> m_open_messages;
    std::optional<std::string> m_clipboard_text;
    std::vector<notification> m_notifications; // guarded by m_mutex
    bool m_hold_notifications = false;
    std::deque<notify_reply> m_held_notifications;
    std::vector<std::string> m_opened;
    // Used from worker threads: guarded by m_mutex.
    bool m_secret_service = true;
    std::map<std::string, std::string, std::less<>> m_secret_values;
    std::size_t m_secret_lookups = 0;
    bool m_hold_secret_lookups = false;
    std::condition_variable m_secret_lookups_released;
};

} // namespace shell::fake
