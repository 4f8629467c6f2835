#pragma once

#include "core/context.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace zorvu::realtime {

// Decides whether a WebSocket upgrade may proceed: the realtime path, the
// publishable key as `apikey`, a protocol version the hub speaks. Answers
// status 101 (switching_protocols) to go ahead, else the refusal to send.
api_response check_upgrade(const api_request& req, const context& ctx);
void add_routes(router& r);

}  // namespace zorvu::realtime
