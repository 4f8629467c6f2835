#pragma once

#include "http/router.hpp"

namespace zorvu::web {

// The web service's JSON API under /api/.
void add_api_routes(router& r);

} // namespace zorvu::web
