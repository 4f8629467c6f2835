#pragma once

#include "shell/core/plugin.hpp"

namespace shell {

// Web views: creating a window with its web view from the page, queries.
class webview_plugin final : public plugin {
public:
    webview_plugin();
};

} // namespace shell
