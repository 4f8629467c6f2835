/*
 * Tells whether a Content-Type value is JSON by comparing its media type without parameters.
 */
#include "http/media_type.hpp"

#include <boost/beast/core/string.hpp>

namespace zorvu::http_util {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

} // namespace

// "Application/JSON ; charset=utf-8" is cut at the semicolon, trimmed and matches. Without a
// semicolon, substr takes the whole value.
bool is_json_media_type(std::string_view content_type) {
    // type "/" subtype, then the parameters after the first ";".
    auto essence = trim(content_type.substr(0, content_type.find(';')));
    // The whole type is compared, so "application/problem+json" does not match.
    return boost::beast::iequals(essence, "application/json");
}

} // namespace zorvu::http_util
