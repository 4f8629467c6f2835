#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvu::crypto {

// AWS Signature Version 4, header form, as S3 checks it. Every query
// parameter and every x-amz-* header must be covered by the signature.
struct sigv4_request {
    std::string method;
    std::string raw_path;  // as received, percent-encoded
    std::string raw_query; // without "?"
    // Header names in lower case; a name may appear more than once.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct sigv4_credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string region;
    std::string service = "s3";
};

enum class sigv4_error {
    none,
    missing_authorization,   // AccessDenied
    malformed_authorization, // AuthorizationHeaderMalformed
    unknown_access_key,      // InvalidAccessKeyId
    wrong_region,            // AuthorizationHeaderMalformed, naming the region to use
    bad_date,                // AccessDenied (missing or unreadable X-Amz-Date)
    time_skewed,             // RequestTimeTooSkewed
    bad_payload_hash,        // InvalidArgument
    headers_not_signed,      // AccessDenied, naming the x-amz-* headers left out of the signature
    signature_mismatch,      // SignatureDoesNotMatch
};

struct sigv4_result {
    sigv4_error error = sigv4_error::none;
    std::string message;      // safe to show: never holds the key id or the secret
    std::string payload_hash; // "UNSIGNED-PAYLOAD", a streaming form or the hex digest the client declared
    std::vector<std::string> unsigned_headers; // with headers_not_signed
};

// The payload hashes of the aws-chunked upload forms: a request may be
// signed with one of them, though its body is never taken (the object
// store refuses it as not implemented).
bool sigv4_streaming_payload(std::string_view payload_hash);

sigv4_result verify_sigv4(const sigv4_request& request, const sigv4_credentials& credentials, std::int64_t now_s);

// The parts of an Authorization header of the header form.
struct sigv4_authorization {
    std::vector<std::string> scope; // of Credential: key id, day, region, service, "aws4_request"
    std::string signed_headers;     // as sent: ";" between the names
    std::vector<std::string> signed_names;
    std::string signature;
};
// Reads an Authorization header; nullopt, with the refusal in `failure`,
// for one of another form.
std::optional<sigv4_authorization> parse_sigv4_authorization(std::string_view header, sigv4_result& failure);
// The canonical request a signature over `authorization`'s headers covers.
std::string sigv4_canonical_request(const sigv4_request& request, const sigv4_authorization& authorization,
                                    std::string_view payload_hash);

// The pieces, exposed for tests against published examples.
std::string sigv4_canonical_uri(std::string_view raw_path);
std::string sigv4_canonical_query(std::string_view raw_query);
std::string sigv4_uri_encode(std::string_view text, bool keep_slash);
std::string sigv4_signature(std::string_view secret, std::string_view amz_date, std::string_view region,
                            std::string_view service, std::string_view canonical_request);

} // namespace zorvu::crypto
