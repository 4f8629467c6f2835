#pragma once

#include "http/message.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvu {

// Error bodies in the shape each surface's clients read.
api_response web_error(bhttp::status status, std::string error, std::string message = {});
api_response auth_error(bhttp::status status, std::string code, std::string message);
api_response rest_error(bhttp::status status, std::string code, std::string message, std::string details = {},
                        std::string hint = {});
// `details` are further elements of the error document, in order (S3's
// <Region>, <Condition>, <HeadersNotSigned>, ...).
api_response s3_error(bhttp::status status, std::string code, std::string message, std::string resource = {},
                      const std::vector<std::pair<std::string, std::string>>& details = {});
// The gateway's answer to a missing or wrong publishable key.
api_response api_key_error(bool missing);
// Picks the shape by the path's surface, for answers made outside a handler.
api_response surface_error(std::string_view path, bhttp::status status, std::string code, std::string message);

std::string xml_escape(std::string_view text);

} // namespace zorvu
