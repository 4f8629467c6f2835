#pragma once

#include "shell/core/plugin.hpp"
#include "shell/ground/unique_function.hpp"

#include <string>

namespace shell::plugins {

struct opener_options {
    // Links clicked in a page that target a new window (or are clicked with
    // Ctrl or Shift) and use http, https, mailto or tel open in the
    // system's default handler.
    bool open_links = false;
};

using open_reply = unique_function<void(noresult)>;

// Opens URLs and paths with the system's default application. The page
// commands are held to the opener's scopes (scope.hpp); open_path() below
// is the program's own road and checks nothing. The desktop's opener runs
// on the main thread; the methods may be called from any thread and answer
// there.
class opener_plugin final : public plugin {
public:
    explicit opener_plugin(opener_options options = {});
    noresult setup(app& application, const nlohmann::json& settings) override;
    std::vector<std::string> page_scripts() const override;

    // Hands `path` to the default application for it; answers once the
    // desktop has taken or refused the request (it does not wait for the
    // program it starts).
    void open_path(std::string path, open_reply reply);

private:
    opener_options m_options;
    app* m_app = nullptr;
};

// The link-click script added to every page when open_links is on.
std::string link_click_script();

} // namespace shell::plugins
