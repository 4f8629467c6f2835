#include "rest/routes.hpp"

namespace zorvu::rest {

void add_routes(router&) {}

}  // namespace zorvu::rest
