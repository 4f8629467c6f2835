#pragma once

#include "http/router.hpp"

namespace zorvu::web {

// The browser pages the help window opens: /help and /contact.
void add_page_routes(router& r);

} // namespace zorvu::web
