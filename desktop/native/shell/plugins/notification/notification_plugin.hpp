#pragma once

#include "shell/core/plugin.hpp"
#include "shell/platform/services.hpp"

#include <string>

namespace shell::plugins {

// Desktop notifications through the platform's notifier, attributed to the
// application. Showing is a round trip to the notification server that no
// thread waits for: the answer comes later, through `done`.
class notification_plugin final : public plugin {
public:
    notification_plugin();
    noresult setup(app& application, const nlohmann::json& settings) override;

    // Shows one notification with exactly this title and body (an empty
    // title stays empty); callable from any thread, returns at once.
    // `done` gets the outcome on the main thread: a failure to show (no
    // server, a refusal, no answer in time) is its error.
    void show(std::string title, std::string body, notify_reply done);

private:
    void run_notify(invocation call);

    app* m_app = nullptr;
};

} // namespace shell::plugins
