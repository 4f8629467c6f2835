#pragma once

#include <string_view>

namespace zorvu::http_util {

// Whether a Content-Type value names JSON: the media type application/json
// in any case, with or without parameters ("; charset=utf-8").
bool is_json_media_type(std::string_view content_type);

} // namespace zorvu::http_util
