#pragma once

// The answers the HTTP session makes itself, without a handler: to
// requests it refuses before their handler runs, each in the shape of the
// surface the path names (S3's XML for the object store, JSON for the
// rest), and to its own failures.
#include "core/faults.hpp"
#include "http/message.hpp"

#include <string_view>

namespace zorvu::refusals {

// 413 for a declared length over the largest object.
api_response object_too_large(std::string_view path);
// 431 for a header over its limit.
api_response header_too_large(std::string_view path);
// 413 for a body longer than a JSON body may be.
api_response body_too_large(std::string_view path);
// 400 for a body that is not HTTP (a bad chunk).
api_response unreadable_body(std::string_view path);
// 400 for a query with a malformed escape.
api_response malformed_query(std::string_view path);
// 400 for what is not HTTP and for a body whose length is ambiguous: no
// path was read, so the web service's shape.
api_response unreadable_request();
api_response ambiguous_length();
// An armed fault's status, with its body or the surface's error.
api_response injected_fault(std::string_view path, const faults::rule& fault);
// 500 for a check that threw before the body: of an upgrade, of an upload.
api_response server_failed();
api_response store_failed();
// 500 for an upload whose body could not be stored.
api_response object_not_stored();

} // namespace zorvu::refusals
