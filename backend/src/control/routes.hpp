/*
 * Declares the function that adds the control routes to a router.
 */
#pragma once

#include "http/router.hpp"

namespace zorvu::control {

void add_routes(router& r);

} // namespace zorvu::control
