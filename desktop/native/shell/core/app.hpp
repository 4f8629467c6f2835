#pragma once

#include "shell/core/asset_server.hpp"
#include "shell/core/context.hpp"
#include "shell/core/dispatcher.hpp"
#include "shell/core/event_bus.hpp"
#include "shell/core/invocation.hpp"
#include "shell/core/path_scope.hpp"
#include "shell/core/paths.hpp"
#include "shell/core/plugin.hpp"
#include "shell/core/thread_pool.hpp"
#include "shell/core/tray.hpp"
#include "shell/core/window.hpp"
#include "shell/ground/result.hpp"
#include "shell/platform/platform.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace shell {

class app;

// The program's own (non-plug-in) commands. Take the call (std::move) only
// when handling it and return true; return false to leave it to the shell,
// which rejects it as not found.
using invoke_handler = std::function<bool(invocation& call)>;
// Runs once when the loop is ready and the table's windows exist.
using setup_hook = std::function<noresult(app& application)>;

// The running application: windows by label, managed state, tray icons,
// events, plug-ins and the command path. Main thread, except where noted.
class app {
public:
    ~app();
    app(const app&) = delete;
    app& operator=(const app&) = delete;

    // Windows.
    std::shared_ptr<window> get_window(std::string_view label) const;
    std::vector<std::shared_ptr<window>> windows() const; // in creation order
    result<std::shared_ptr<window>> create_window(window_options options);

    // Managed state, one value per type. Returns false and keeps the
    // managed value when one of that type is there already.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return m_state.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
    }
    template <class T>
    std::shared_ptr<T> state() const {
        auto it = m_state.find(std::type_index(typeid(T)));
        return it == m_state.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // Tray icons, kept for the life of the application.
    result<tray_icon*> create_tray(tray_options options);
    tray_icon* tray_by_id(std::string_view id) const;

    shell::event_bus& events() { return m_events; }

    // Ends the event loop; run() then returns `code`.
    void exit(int code);
    std::optional<int> exit_requested() const { return m_exit_code; }

    // Threads. post: any thread -> main loop. spawn: the worker pool.
    // spawn_blocking: the pool for blocking work (file I/O).
    void post(task fn) { m_loop->post(std::move(fn)); }
    void spawn(task fn) { m_workers.spawn(std::move(fn)); }
    void spawn_blocking(task fn) { m_blocking.spawn(std::move(fn)); }
    const dispatcher_ptr& loop() const { return m_loop; }
    instant now() const { return m_platform->now(); }

    const shell::config& config() const { return m_context.config; }
    const package_info& package() const { return m_context.package; }
    const asset_provider& assets() const { return *m_context.assets; }
    const acl& authority() const { return *m_context.authority; }
    const path_resolver& paths() const { return m_paths; }
    // What the user picked in dialogs this run, which path scopes admit.
    shell::picked_paths& picked_paths() { return m_picked_paths; }
    const shell::picked_paths& picked_paths() const { return m_picked_paths; }
    const std::optional<rgba_image>& default_window_icon() const { return m_context.default_window_icon; }
    shell::platform& platform() { return *m_platform; }
    const shell::platform& platform() const { return *m_platform; }

    shell::plugin* plugin(std::string_view id) const;
    template <class P>
    P* plugin() const {
        for (const auto& p : m_plugins)
            if (auto* typed = dynamic_cast<P*>(p.get())) return typed;
        return nullptr;
    }
    const std::vector<std::unique_ptr<shell::plugin>>& plugins() const { return m_plugins; }

    // What the event loop does when it is ready: creates the windows of the
    // window table in order, then runs the setup hook. The first failure
    // stops it ("Failed to setup app: ..." is the caller's to print). The
    // hidden windows' pages wait for the shown ones (page_ready).
    noresult launch();
    // How long after the launch the hidden windows of the table load their
    // pages when a shown window's page never says it is ready.
    static constexpr std::chrono::seconds k_hidden_pages_deadline{10};
    // The page of `w` says it has drawn its first complete view (the message
    // ipc::k_page_ready). Once every window shown at start has said so, the
    // hidden windows of the table load their pages; from any other window,
    // or a second time, it changes nothing.
    void page_ready(const window& w);
    // Runs the event loop until exit(); launch() runs at ready, and a
    // failure there ends the program with code 101.
    int run();

    // The command path: the permission check, then the plug-in or the
    // program's invoke handler. Answers every call exactly once.
    void invoke(invocation call);
    // A page message that arrived on `w`.
    void handle_page_message(window& w, page_message message, script_reply reply);
    // A request of `w`'s web view on the app scheme.
    void handle_scheme_request(window& w, scheme_request request, scheme_reply reply);

    // The address a window's url option loads, or an error for anything
    // that is not a path of the app scheme.
    result<std::string> app_url(std::string_view url) const;
    std::string_view scheme() const { return "app"; }
    bool is_app_page(std::string_view url) const;

    void window_destroyed(window& w);

private:
    friend class builder;
    // What a page call showed of where it came from.
    struct call_origin {
        std::string_view page_url; // the document in the view's main frame when it arrived
        std::string_view key;      // the bridge key it carried
        // A binary route's HTTP method; none for a message of the bridge.
        std::optional<std::string_view> method;
    };
    // The gate in front of both ways in, the bridge's messages and the
    // binary routes: nothing of a call runs unless it passes. The view
    // shows one of our pages, the call carries the view's key (only the
    // bridge script of the top frame holds it, so a frame's or a plain
    // element's request has none), and a binary route serves only a
    // command declared for it, by that route's method. invoke() then checks
    // the command's permission for the window.
    noresult admit(const window& w, std::string_view command, const call_origin& origin) const;
    binary_method binary_route_of(std::string_view command) const;
    // A call that arrived on `w`, its answer still to be given.
    invocation call_from(window& w, std::string command) const;
    // A request of a binary route (ipc::k_binary_route) on the app scheme.
    void handle_binary_route(window& w, const request_address& address, scheme_request request, scheme_reply reply);
    // invoke() of a plug-in's command ("plugin:<id>|<command>"), and of
    // one of the program's own.
    void invoke_plugin_command(invocation call);
    void invoke_program_command(invocation call);
    // create_window; with `page_waits`, the page loads later
    // (load_hidden_pages), or at once when the window is shown first.
    result<std::shared_ptr<window>> make_window(window_options options, bool page_waits);
    // What the platform is given to make the window of `options`, whose
    // page is `url`.
    native_window_options native_options_of(const window_options& options, const std::string& url,
                                            bool page_waits) const;
    // The scripts every page of window `label` gets: the bridge, then the
    // plug-ins' scripts, then the configuration's global ones.
    std::vector<std::string> page_scripts(const std::string& label, const std::string& bridge_key) const;
    // Loads the page of every window that still waits for it, in creation order.
    void load_hidden_pages();

    app(app_context context, std::unique_ptr<shell::platform> platform,
        std::vector<std::unique_ptr<shell::plugin>> plugins, invoke_handler handler, setup_hook setup);

    app_context m_context;
    std::unique_ptr<shell::platform> m_platform;
    dispatcher_ptr m_loop;
    path_resolver m_paths;
    shell::picked_paths m_picked_paths;
    asset_server m_asset_server;
    std::vector<std::unique_ptr<shell::plugin>> m_plugins;
    invoke_handler m_invoke_handler;
    setup_hook m_setup;
    std::vector<std::shared_ptr<window>> m_windows;
    std::vector<std::unique_ptr<tray_icon>> m_trays;
    std::map<std::type_index, std::shared_ptr<void>> m_state;
    shell::event_bus m_events{*this};
    std::optional<int> m_exit_code;
    std::uint64_t m_next_window_id = 1;
    // The windows shown at start whose pages have not said they are ready.
    std::vector<std::uint64_t> m_awaiting_ready;
    // Declared last: destroyed first, so no task outlives what it uses.
    thread_pool m_workers{"shell-worker", 4};
    thread_pool m_blocking{"shell-blocking", 4};
};

// Assembles an application: plug-ins in registration order (a program
// registers the shell's built-ins first, shell/builtins/builtins.hpp), the
// invoke handler and the setup hook.
class builder {
public:
    builder& plugin(std::unique_ptr<shell::plugin> p);
    builder& invoke_handler(shell::invoke_handler handler);
    builder& setup(setup_hook hook);
    // Lets a page-automation driver (WebDriver) control the windows; only
    // for test builds of a program.
    builder& automation(bool allowed) {
        m_automation = allowed;
        return *this;
    }
    const std::vector<std::unique_ptr<shell::plugin>>& plugins() const { return m_plugins; }

    // Makes the application from the context on `platform`: initialises the
    // platform and sets every plug-in up. A plug-in id registered twice is
    // refused.
    result<std::unique_ptr<app>> build(app_context context, std::unique_ptr<shell::platform> platform) &&;

private:
    std::vector<std::unique_ptr<shell::plugin>> m_plugins;
    shell::invoke_handler m_invoke_handler;
    setup_hook m_setup;
    bool m_automation = false;
};

} // namespace shell
