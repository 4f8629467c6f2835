/*
 * Reads request headers and builds the basic answers that handlers and error shapes start from.
 */
#include "http/message.hpp"

namespace zorvu {

// A missing header and an empty one both give "". Names match in any case, and a repeated header
// gives its first value.
std::string api_request::header(bhttp::field f) const {
    auto it = headers.find(f);
    return it == headers.end() ? std::string() : std::string(it->value());
}

std::string api_request::header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
}

api_response json_response(bhttp::status status, const ojson& body) {
    api_response r;
    r.status = status;
    r.content_type = "application/json; charset=utf-8";
    // Compact output; the replace handler swaps invalid UTF-8 for U+FFFD, where the default would
    // throw.
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

// Same as above for json, whose keys come out sorted, not in insertion order.
api_response json_response(bhttp::status status, const json& body) {
    api_response r;
    r.status = status;
    r.content_type = "application/json; charset=utf-8";
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

api_response text_response(bhttp::status status, std::string content_type, std::string body) {
    api_response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

// Leaves content_type and body empty.
api_response empty_response(bhttp::status status) {
    api_response r;
    r.status = status;
    return r;
}

} // namespace zorvu
