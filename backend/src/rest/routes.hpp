/*
 * Declares the function that registers the REST routes on a router.
 */
#pragma once

#include "http/router.hpp"

namespace zorvu::rest {

void add_routes(router& r);

} // namespace zorvu::rest
