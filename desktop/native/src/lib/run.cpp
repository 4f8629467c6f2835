/*
 * Starts the program and carries it through to its exit code. make_builder gathers the plug-ins,
 * the command router and the setup step; run_app then builds the context on a separate thread,
 * claims the single running copy, and only after that builds the app and runs it. Control does not
 * come back from run_app: it exits with 0 after handing over to a running copy, 101 when starting
 * fails, and otherwise with the code the app's run gives.
 */
#include "lib/run.hpp"

#include "commands/router.hpp"
#include "lib/context.hpp"
#include "lib/setup.hpp"
#include "lib/single_instance.hpp"

#include "shell/builtins/builtins.hpp"
#include "shell/plugins/autostart/autostart_plugin.hpp"
#include "shell/plugins/clipboard-manager/clipboard_manager_plugin.hpp"
#include "shell/plugins/deep-link/deep_link_plugin.hpp"
#include "shell/plugins/dialog/dialog_plugin.hpp"
#include "shell/plugins/fs/fs_plugin.hpp"
#include "shell/plugins/http/http_plugin.hpp"
#include "shell/plugins/notification/notification_plugin.hpp"
#include "shell/plugins/opener/opener_plugin.hpp"
#include "shell/plugins/os/os_plugin.hpp"
#include "shell/plugins/process/process_plugin.hpp"
#include "shell/plugins/shell/shell_plugin.hpp"
#include "shell/plugins/store/store_plugin.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace zorvu {

namespace {

// Lives on context_of's stack and is shared with the new thread without a lock: the creator leaves
// it alone until the join returns.
struct context_job {
    std::function<shell::result<shell::app_context>()> make;
    std::optional<shell::app_context> context;
};

void* build_context_job(void* arg) {
    auto* job = static_cast<context_job*>(arg);
    // Linux allows 15 characters in a thread name, which this one uses up; a longer one would be
    // refused.
    pthread_setname_np(pthread_self(), "gen-app-context");
    auto built = job->make();
    if (!built) {
        // Fatal on this thread: nothing has started yet, so end at once.
        std::fprintf(stderr, "failed to build the application context: %s\n", built.err().message.c_str());
        std::fprintf(stderr, "the generated application context failed during creation\n");
        std::fflush(stderr);
        // _Exit runs no destructors or exit handlers, which suits a thread whose creator is still
        // waiting in the join; it need not flush streams either, hence the explicit flush.
        std::_Exit(101);
    }
    job->context = std::move(*built);
    return nullptr;
}

[[noreturn]] void fail_start(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::exit(101);
}

// The application context, built on a thread of its own with the stack
// it needs (k_context_stack_size); a failure there ends the program.
shell::app_context context_of(run_options& options) {
    context_job job{std::move(options.make_context), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_context_stack_size);
    pthread_t thread{};
    // The result is an error number in the manner of pthread_create, not -1 with errno, so it goes
    // straight to strerror.
    const int started = options.start_thread(&thread, &attr, build_context_job, &job);
    pthread_attr_destroy(&attr);
    if (started != 0) fail_start("unable to create thread with 8MiB stack", std::strerror(started));
    pthread_join(thread, nullptr);
    // The optional is filled whenever this is reached, since a failed build ends the process
    // inside the thread.
    return std::move(*job.context);
}

} // namespace

shell::builder make_shell_builder() {
    shell::builder b;
    // Built-in plug-ins are registered here, ahead of those make_builder adds.
    for (auto& p : shell::make_builtin_plugins()) b.plugin(std::move(p));
    return b;
}

shell::builder make_builder() {
    using namespace shell::plugins;
    shell::builder b = make_shell_builder();
    b.plugin(std::make_unique<clipboard_manager_plugin>())
        .plugin(std::make_unique<dialog_plugin>())
        .plugin(std::make_unique<fs_plugin>())
        .plugin(std::make_unique<http_plugin>())
        .plugin(std::make_unique<notification_plugin>())
        .plugin(std::make_unique<os_plugin>())
        .plugin(std::make_unique<process_plugin>())
        .plugin(std::make_unique<shell_plugin>())
        .plugin(std::make_unique<opener_plugin>(opener_options{.open_links = true}))
        .plugin(std::make_unique<deep_link_plugin>())
        .plugin(std::make_unique<store_plugin>())
        .plugin(std::make_unique<autostart_plugin>());
    b.invoke_handler(route_command);
    b.setup(setup_app);
#ifdef ZORVU_TEST_BUILD
    b.automation(true);
#endif
    return b;
}

void run_app() {
    run_options options;
    options.make_context = [] { return build_context(built_in_data()); };
    run_app(std::move(options));
}

void run_app(run_options options) {
    shell::builder builder = make_builder();
    shell::app_context context = context_of(options);

    // One running copy per data folder: a later start hands its arguments
    // to it and ends here, before it opens a window or reads a store.
    auto platform = options.make_platform();
    // Exists before the app because the claim needs it; attach joins the two once the app is
    // built.
    later_starts starts;
    auto claim = claim_running_copy(*platform, context.config.identifier, starts);
    if (!claim) fail_start("error while running application", claim.err().message);
    if (*claim == shell::instance_claim::handed_over) {
        std::fflush(nullptr);
        std::exit(0);
    }

    // Consumes the builder, the context and the platform, so the identifier had to be read for the
    // claim before this.
    auto app = std::move(builder).build(std::move(context), std::move(platform));
    if (!app)
        fail_start("error while running application",
                   "error { code: \"" + app.err().code + "\", message: \"" + app.err().message + "\" }");
    starts.attach(**app);
    const int code = (*app)->run();
    std::fflush(nullptr);
    // std::exit does not unwind this function, so locals such as the app and starts are not
    // destroyed; static objects and exit handlers still run their course.
    std::exit(code);
}

} // namespace zorvu
