#include "auth/routes.hpp"

namespace zorvu::auth {

void add_routes(router&) {}

}  // namespace zorvu::auth
