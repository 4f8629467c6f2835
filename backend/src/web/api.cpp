#include "web/api.hpp"

namespace zorvu::web {

void add_api_routes(router&) {}

}  // namespace zorvu::web
