#pragma once

#include "http/message.hpp"

#include <optional>
#include <string_view>

namespace zorvu::storage {

// The object store carries out whole-object PUT, GET (with one byte range
// and the conditional headers), HEAD and DELETE. A request that asks for
// more (a copy, a multipart upload, an aws-chunked body, ACLs, versions,
// tags, encryption, locks, ...) by a header or a query parameter would have
// its meaning changed by what is left out: it gets 501 NotImplemented in
// S3 XML naming what was asked, never a success.
//
// A header or query parameter of `request` on an object that asks for what
// is not carried out; nullopt when there is none.
std::optional<api_response> refuse_unsupported_object_request(const api_request& request);

// A request signed in its query (a presigned URL) rather than its
// Authorization header: the store checks header signatures only.
std::optional<api_response> refuse_query_signature(const api_request& request);

// 501 NotImplemented naming a header, a query parameter or an operation.
api_response not_implemented_header(std::string_view name);
api_response not_implemented_parameter(std::string_view name);
api_response not_implemented_operation(std::string_view name);

// Query parameters that change nothing: the SDKs' operation hint.
bool harmless_parameter(std::string_view name);

} // namespace zorvu::storage
