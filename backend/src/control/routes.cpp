#include "control/routes.hpp"

namespace zorvu::control {

void add_routes(router&) {}

}  // namespace zorvu::control
