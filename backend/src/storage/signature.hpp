#pragma once

// The object store's Signature Version 4 check of a request: the request as
// the check reads it, the key pair it must be signed with, and the S3
// error each failure gets.
#include "core/context.hpp"
#include "crypto/sigv4.hpp"
#include "http/message.hpp"

#include <optional>
#include <string>

namespace zorvu::storage {

// The method, the raw path and query, and the headers with their names in
// lower case.
crypto::sigv4_request sigv4_request_of(const api_request& request);
// The store's key pair, its region and the service "s3".
crypto::sigv4_credentials signing_credentials(const context& ctx);
// nullopt when the signature holds (and `payload_hash`, when given, then
// holds the payload hash the request declared), else the refusal.
std::optional<api_response> check_signature(const api_request& request, const context& ctx,
                                            std::string* payload_hash = nullptr);

} // namespace zorvu::storage
