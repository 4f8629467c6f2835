#pragma once

#include "shell/core/plugin.hpp"

#include <string_view>

namespace shell::plugins {

// Desktop notifications through the platform's notifier, attributed to the
// application identifier. Showing may block briefly (a bus round trip), so
// show() is called from a worker, never from the main thread.
class notification_plugin final : public plugin {
public:
    notification_plugin();
    noresult setup(app& application, const nlohmann::json& settings) override;

    // Shows one notification with exactly this title and body (an empty
    // title stays empty). A failure to show is the result.
    noresult show(std::string_view title, std::string_view body);

private:
    app* m_app = nullptr;
};

} // namespace shell::plugins
