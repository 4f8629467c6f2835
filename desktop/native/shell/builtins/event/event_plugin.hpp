#pragma once

#include "shell/core/plugin.hpp"

namespace shell {

// Events between pages: listen, unlisten, emit, emit_to.
class event_plugin final : public plugin {
public:
    event_plugin();
};

} // namespace shell
