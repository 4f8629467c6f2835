#pragma once

#include "shell/core/plugin.hpp"
#include "shell/ground/unique_function.hpp"
#include "shell/platform/types.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace shell::plugins {

// Starting the program at login: one autostart entry of this application,
// <configuration folder>/autostart/<identifier>.desktop, that starts the
// installed program (the command of the application's installed desktop
// entry), or the program as it runs now when none is installed. The pages
// can only ask whether it is there, and write or remove it: neither its
// place nor its command comes from them. At set-up an entry that is on but
// starts another command (a build's, from before the program was
// installed, say) gets the right one.
class autostart_plugin final : public plugin {
public:
    autostart_plugin();
    noresult setup(app& application, const nlohmann::json& settings) override;

private:
    void run_is_enabled(invocation call);
    void run_enable(invocation call);
    void run_disable(invocation call);

    result<std::string> entry_path() const;
    // What the entry's work needs, taken on the main thread for the
    // blocking pool.
    struct entry_job {
        std::string path;
        std::string name;
        std::string identifier;
        user_folders folders;
        std::vector<std::string> launch_command;
    };
    result<entry_job> job() const;

    // The entry's operations, one at a time in the order they were asked,
    // on the blocking pool.
    class entry_queue : public std::enable_shared_from_this<entry_queue> {
    public:
        void run(app& application, task work);

    private:
        void drain();
        std::mutex m_mutex;
        std::deque<task> m_tasks;
        bool m_draining = false;
    };
    // Runs `work` in the queue and answers the call with what it gives.
    template <class Work>
    void run_blocking(invocation& call, Work work);

    app* m_app = nullptr;
    std::shared_ptr<entry_queue> m_entries = std::make_shared<entry_queue>();
};

} // namespace shell::plugins
