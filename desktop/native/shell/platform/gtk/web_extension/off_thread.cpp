/*
 * Runs one function on a GLib worker thread, then a second in the main context of the thread that
 * asked, with a GTask carrying both.
 */
#include "shell/platform/gtk/web_extension/off_thread.hpp"

#include "shell/platform/gtk/gobject_ptr.hpp"

#include <gio/gio.h>

#include <utility>

namespace shell::gtk::web_extension {

void off_thread(std::function<void()> work, std::function<void()> done) {
    struct job {
        std::function<void()> work;
        std::function<void()> done;
    };
    auto task = gobject_ptr<GTask>::adopt(g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            auto* j = static_cast<job*>(g_task_get_task_data(G_TASK(result)));
            // Taken out of the job so that its captures, such as a call holding page values, are
            // let go on this thread: the worker may drop the task's last reference and free the
            // job there.
            auto finish = std::exchange(j->done, nullptr);
            finish();
        },
        nullptr));
    g_task_set_task_data(task.get(), new job{std::move(work), std::move(done)},
                         [](gpointer p) { delete static_cast<job*>(p); });
    g_task_run_in_thread(task.get(), [](GTask* t, gpointer, gpointer data, GCancellable*) {
        auto* j = static_cast<job*>(data);
        // The work's captures are gone before the return below lets `done` run.
        std::exchange(j->work, nullptr)();
        g_task_return_boolean(t, TRUE);
    });
}

} // namespace shell::gtk::web_extension
