/*
 * Declares the function that adds the auth routes to a router.
 */
#pragma once

#include "http/router.hpp"

namespace zorvu::auth {

void add_routes(router& r);

} // namespace zorvu::auth
