#pragma once

#include "shell/ground/result.hpp"
#include "shell/ground/unique_function.hpp"
#include "shell/platform/main_thread.hpp"
#include "shell/platform/native_tray.hpp"
#include "shell/platform/native_window.hpp"
#include "shell/platform/services.hpp"
#include "shell/platform/types.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct platform_settings {
    std::string scheme = "app";   // served by the windows' hosts, secure and CORS-enabled
    std::string identifier;       // the application's identity towards the desktop
    std::string display_name;     // the name the desktop shows for it (notifications)
    std::string website_data_dir; // persistent web storage (local storage)
    std::string website_cache_dir;
    bool automation = false; // allow page automation (test builds only)
};

// What claim_instance found.
enum class instance_claim {
    first,       // this process holds the name: later starts hand over to it
    handed_over, // another process holds it and took this start's arguments
    alone,       // no session bus: nothing to claim, this process runs on its own
};

// The arguments of a later start of the program (its command line without
// the program's path), on the main loop of the process that holds the name.
using launch_handler = std::function<void(std::vector<std::string> arguments)>;

// The desktop the shell runs on: event loop, clock, windows, monitors, tray
// and services. The backend is chosen by linking (platform/gtk or
// platform/fake), through make_platform().
class platform {
public:
    virtual ~platform() = default;

    // Called once on the main thread before anything else.
    noresult init(const platform_settings& settings) {
        mark_main_thread();
        return init_impl(settings);
    }

    // One running copy per `name` in the user's desktop session (a name on
    // the session bus): claims it for this process, or, when another
    // process holds it, hands that process `arguments` (the command line
    // without the program's path) and answers handed_over once it took
    // them. Blocks for a bus round trip or two, each bounded in time. Called
    // once on the main thread, before init; `on_launch` then gets the
    // arguments of every later start, on the main loop. An error: the name
    // is held but its holder did not take the arguments.
    result<instance_claim> claim_instance(const std::string& name, const std::vector<std::string>& arguments,
                                          launch_handler on_launch) {
        mark_main_thread();
        return claim_instance_impl(name, arguments, std::move(on_launch));
    }

    // Runs the event loop: `on_ready` first, then events until quit().
    // Returns the exit code given to quit().
    int run(task on_ready) {
        require_main_thread();
        return run_impl(std::move(on_ready));
    }
    void quit(int code) {
        require_main_thread();
        quit_impl(code);
    }
    // Queues a task for the main loop. Safe from any thread; never waits.
    void post(task fn) { post_impl(std::move(fn)); }
    // Queues a task for the main loop to run once `delay` has passed on the
    // platform's clock (the fake's moves only when a test moves it).
    void post_after(std::chrono::milliseconds delay, task fn) {
        require_main_thread();
        post_after_impl(delay, std::move(fn));
    }

    instant now() const { return now_impl(); }

    result<std::unique_ptr<native_window>> create_window(const native_window_options& options, window_host& host) {
        require_main_thread();
        return create_window_impl(options, host);
    }

    // Monitors in physical pixels.
    std::vector<monitor> monitors() const {
        require_main_thread();
        return monitors_impl();
    }
    std::optional<monitor> primary_monitor() const;
    // The monitor whose area strictly contains the point; nothing when none
    // does (no nearest-monitor guess).
    std::optional<monitor> monitor_from_point(double x, double y) const;
    result<physical_position> cursor_position() const {
        require_main_thread();
        return cursor_position_impl();
    }
    shell::theme theme() const {
        require_main_thread();
        return theme_impl();
    }

    result<std::unique_ptr<native_tray>> create_tray(const native_tray_options& options, tray_host& host) {
        require_main_thread();
        return create_tray_impl(options, host);
    }

    user_folders folders() const { return folders_impl(); }
    os_info os() const { return os_impl(); }
    // The program's arguments, argv[0] first. Nothing consumes them.
    std::vector<std::string> command_line() const { return command_line_impl(); }
    // The command that starts this program again as it runs now (at the
    // next login, say): the running executable, with what the backend needs
    // around it; empty when the executable cannot be found.
    std::vector<std::string> launch_command() const { return launch_command_impl(); }
    // A JavaScript expression for a function (text) => Promise<string> that
    // posts one message to the shell and resolves with its reply.
    std::string bridge_transport() const { return bridge_transport_impl(); }
    // A JavaScript expression, evaluated once when the bridge is set up, for
    // the backend's way to move the bytes of a binary route without the app
    // scheme: a function (method, path, key, body, ArrayBuffer, done), or
    // null when there is none (the bridge then uses the scheme).
    std::string byte_transport() const { return byte_transport_impl(); }

    shell::dialogs& dialogs() { return dialogs_impl(); }
    shell::clipboard& clipboard() { return clipboard_impl(); }
    shell::notifier& notifier() { return notifier_impl(); }
    shell::opener& opener() { return opener_impl(); }
    shell::secret_store& secrets() { return secrets_impl(); }

protected:
    virtual noresult init_impl(const platform_settings& settings) = 0;
    virtual result<instance_claim> claim_instance_impl(const std::string& name,
                                                       const std::vector<std::string>& arguments,
                                                       launch_handler on_launch) = 0;
    virtual int run_impl(task on_ready) = 0;
    virtual void quit_impl(int code) = 0;
    virtual void post_impl(task fn) = 0;
    virtual void post_after_impl(std::chrono::milliseconds delay, task fn) = 0;
    virtual instant now_impl() const = 0;
    virtual result<std::unique_ptr<native_window>> create_window_impl(const native_window_options& options,
                                                                      window_host& host) = 0;
    virtual std::vector<monitor> monitors_impl() const = 0;
    virtual result<physical_position> cursor_position_impl() const = 0;
    virtual shell::theme theme_impl() const = 0;
    virtual result<std::unique_ptr<native_tray>> create_tray_impl(const native_tray_options& options,
                                                                  tray_host& host) = 0;
    virtual user_folders folders_impl() const = 0;
    virtual os_info os_impl() const = 0;
    virtual std::vector<std::string> command_line_impl() const = 0;
    virtual std::vector<std::string> launch_command_impl() const = 0;
    virtual std::string bridge_transport_impl() const = 0;
    virtual std::string byte_transport_impl() const { return "null"; }
    virtual shell::dialogs& dialogs_impl() = 0;
    virtual shell::clipboard& clipboard_impl() = 0;
    virtual shell::notifier& notifier_impl() = 0;
    virtual shell::opener& opener_impl() = 0;
    virtual shell::secret_store& secrets_impl() = 0;
};

// Defined by the linked backend.
std::unique_ptr<platform> make_platform();

} // namespace shell
