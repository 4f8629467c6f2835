/*
 * Builds the error responses for requests that fail outside a handler. Functions that take a path
 * let its surface decide the shape of the answer; those without one have a fixed shape, either web
 * or S3, so the caller must pick the one that fits.
 */
#include "server/refusals.hpp"

#include "http/errors.hpp"
#include "http/surface.hpp"
#include "storage/upload.hpp"

namespace zorvu::refusals {

// Only object-store paths get the storage error; any other path falls through to the general 413.
api_response object_too_large(std::string_view path) {
    if (surface_of(path) == surface::object_store) return storage::entity_too_large();
    return body_too_large(path);
}

api_response header_too_large(std::string_view path) {
    if (surface_of(path) == surface::object_store)
        return s3_error(bhttp::status::request_header_fields_too_large, "RequestHeaderSectionTooLarge",
                        "Your request header section exceeds the maximum allowed size.");
    return surface_error(path, bhttp::status::request_header_fields_too_large, "header_too_large",
                         "The request header is larger than 16 KiB.");
}

api_response body_too_large(std::string_view path) {
    return surface_error(path, bhttp::status::payload_too_large, "payload_too_large", "The request body is too large.");
}

api_response unreadable_body(std::string_view path) {
    return surface_error(path, bhttp::status::bad_request, "bad_request", "The request body could not be read.");
}

api_response malformed_query(std::string_view path) {
    return surface_error(path, bhttp::status::bad_request, "bad_request", "The query string is malformed.");
}

api_response unreadable_request() {
    return web_error(bhttp::status::bad_request, "bad_request", "The request could not be read.");
}

api_response ambiguous_length() {
    return web_error(bhttp::status::bad_request, "bad_request", "The length of the request body is ambiguous.");
}

// A rule's own body is sent unchanged and labelled JSON, whatever the surface. With an empty body,
// a rule with status 503 still answers 503, but in the surface's error format.
api_response injected_fault(std::string_view path, const faults::rule& fault) {
    const auto status = bhttp::status(fault.status);
    if (fault.body.empty()) return surface_error(path, status, "injected_fault", "Injected fault.");
    return text_response(status, "application/json; charset=utf-8", fault.body);
}

api_response server_failed() {
    return web_error(bhttp::status::internal_server_error, "internal_error", "The server failed to answer.");
}

api_response store_failed() {
    return s3_error(bhttp::status::internal_server_error, "InternalError", "The server failed to answer.");
}

// The session uses this in two cases: when the upload's file cannot be opened, where it also sets
// close because the body is still unread, and when storing fails after the body was read, where
// the connection may stay open.
api_response object_not_stored() {
    return s3_error(bhttp::status::internal_server_error, "InternalError", "The object could not be stored.");
}

} // namespace zorvu::refusals
