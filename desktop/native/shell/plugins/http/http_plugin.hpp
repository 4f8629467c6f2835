#pragma once

#include "shell/core/plugin.hpp"

namespace shell::plugins {

// HTTP client commands for the pages, held to the plug-in's URL scope.
// This build carries no client: a request whose URL the scope admits is
// refused too, and no request ever starts, so the commands on a request
// id find none. The pages use the web view's own fetch.
class http_plugin final : public plugin {
public:
    http_plugin();
};

} // namespace shell::plugins
