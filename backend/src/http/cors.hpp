#pragma once

#include "http/message.hpp"

#include <string>
#include <vector>

namespace zorvu::cors {

// The pages run on the app scheme, so every answer (errors included) names
// that origin when the request came from it.
void decorate(api_response& response, const api_request& request, const std::vector<std::string>& allowed_origins);
// The answer to an OPTIONS preflight.
api_response preflight(const api_request& request, const std::vector<std::string>& allowed_origins);
bool header_allowed(std::string_view lower_name);

} // namespace zorvu::cors
