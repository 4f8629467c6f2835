#pragma once

#include "server/services.hpp"

namespace zorvu {

// Answers one complete request: preflight, control API gate, route lookup,
// the handler, and a surface-shaped error for anything that throws.
// The caller holds ctx.state_mutex.
api_response dispatch(const router& routes, const api_request& request, context& ctx);
bool is_loopback(const std::string& address);

} // namespace zorvu
