/*
 * Turns a handler's api_response into the Beast message the session writes. Both the in-memory and
 * the streamed path go through fill for the status and headers, then settle the length.
 */
#include "server/response_message.hpp"

#include "server/streamed_file_body.hpp"

#include <tuple>
#include <utility>

namespace zorvu {

namespace {

template <class Body>
void fill(bhttp::response<Body>& res, const api_response& r, bool close) {
    // Set before keep_alive, which decides by the version whether a Connection header is needed.
    res.version(11);
    res.result(r.status);
    res.set(bhttp::field::server, "zorvu-backend");
    if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
    // insert keeps repeated names as separate lines, where set would leave just the last one.
    for (auto& [k, v] : r.headers) res.insert(k, v);
    res.keep_alive(!close);
}

bhttp::message_generator streamed(api_response r, bool close) {
    streamed_file_body::value_type body;
    body.file = std::move(*r.file);
    body.offset = r.file_offset;
    body.length = r.file_size;
    bhttp::response<streamed_file_body> res{std::piecewise_construct, std::make_tuple(std::move(body))};
    fill(res, r, close);
    // Content-Length comes from streamed_file_body::size, so a 100-byte range of a larger file
    // announces 100.
    res.prepare_payload();
    return bhttp::message_generator(std::move(res));
}

} // namespace

bhttp::message_generator response_message(api_response r, bool head, bool close) {
    if (r.file && !head) return streamed(std::move(r), close);
    bhttp::response<bhttp::string_body> res;
    fill(res, r, close);
    if (head) {
        // What a GET would send; a 304 sends no length of its own.
        if (r.status != bhttp::status::not_modified) res.content_length(r.file ? r.file_size : r.body.size());
    } else {
        res.body() = std::move(r.body);
        res.prepare_payload();
    }
    return bhttp::message_generator(std::move(res));
}

} // namespace zorvu
