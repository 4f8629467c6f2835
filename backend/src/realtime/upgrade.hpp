#pragma once

#include "core/context.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace zorvu::realtime {

// Decides whether a WebSocket upgrade may proceed: the realtime path, the
// publishable key as `apikey`, a protocol version the hub speaks, a place
// among the sockets the peer and the server may hold. Answers status 101
// (switching_protocols) to go ahead, with the socket's place taken (see
// hub::reserve_socket), else the refusal to send.
api_response check_upgrade(const api_request& req, context& ctx);
void add_routes(router& r);

} // namespace zorvu::realtime
