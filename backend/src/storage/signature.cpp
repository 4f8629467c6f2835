/*
 * Checks a request's Signature Version 4 and turns a failure into the matching S3 error.
 * check_signature first turns away query-signed requests, then hands the verifier a plain copy of
 * the request, the store's credentials and the current time. Its result either becomes a refusal
 * through refused_for or yields the declared payload hash.
 */
#include "storage/signature.hpp"

#include "http/errors.hpp"
#include "storage/unsupported.hpp"

#include <cctype>

namespace zorvu::storage {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Joins names with commas and no trailing one: "host" and "range" give "host,range", and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

api_response refused_for(const crypto::sigv4_result& r, const context& ctx) {
    using e = crypto::sigv4_error;
    // The switch has no default, so a compiler can warn when a new error kind lacks a case. Such a
    // value would still be denied by the return after the switch.
    switch (r.error) {
    case e::none:
        break;
    case e::missing_authorization:
        return s3_error(bhttp::status::forbidden, "AccessDenied", r.message);
    case e::bad_date:
        return s3_error(bhttp::status::forbidden, "AccessDenied", r.message);
    case e::malformed_authorization:
        return s3_error(bhttp::status::bad_request, "AuthorizationHeaderMalformed", r.message);
    case e::wrong_region: {
        // The SDKs find the region to sign for in <Region>, or, for a HEAD
        // without a body, in x-amz-bucket-region.
        auto refusal = s3_error(bhttp::status::bad_request, "AuthorizationHeaderMalformed", r.message, {},
                                {{"Region", ctx.cfg.region}});
        refusal.set("x-amz-bucket-region", ctx.cfg.region);
        return refusal;
    }
    case e::unknown_access_key:
        return s3_error(bhttp::status::forbidden, "InvalidAccessKeyId", r.message);
    case e::time_skewed:
        return s3_error(bhttp::status::forbidden, "RequestTimeTooSkewed", r.message);
    case e::bad_payload_hash:
        return s3_error(bhttp::status::bad_request, "InvalidArgument", r.message);
    case e::headers_not_signed:
        return s3_error(bhttp::status::forbidden, "AccessDenied", r.message, {},
                        {{"HeadersNotSigned", joined(r.unsigned_headers)}});
    case e::signature_mismatch:
        return s3_error(bhttp::status::forbidden, "SignatureDoesNotMatch", r.message);
    }
    return s3_error(bhttp::status::forbidden, "AccessDenied", "Access Denied");
}

} // namespace

// Path and query are passed as they were sent, because the signature is computed over their
// encoded form and decoding would lose the difference between "%2F" and "/". Repeated headers stay
// separate entries in their order of arrival.
crypto::sigv4_request sigv4_request_of(const api_request& req) {
    crypto::sigv4_request sreq;
    sreq.method = std::string(bhttp::to_string(req.method));
    sreq.raw_path = req.path;
    sreq.raw_query = std::string(http_util::query_of(req.target));
    for (auto& f : req.headers) sreq.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    return sreq;
}

crypto::sigv4_credentials signing_credentials(const context& ctx) {
    return {ctx.keys.bucket_access_key, ctx.keys.bucket_secret_key, ctx.cfg.region, "s3"};
}

std::optional<api_response> check_signature(const api_request& req, const context& ctx, std::string* payload_hash) {
    // Comes first so that a presigned URL is told it is not implemented, rather than that its
    // Authorization header is missing.
    if (auto refusal = refuse_query_signature(req)) return refusal;
    auto r = crypto::verify_sigv4(sigv4_request_of(req), signing_credentials(ctx), ctx.clock.now_s());
    if (r.error != crypto::sigv4_error::none) return refused_for(r, ctx);
    // Written on success only, so a caller must not use the value after a refusal.
    if (payload_hash) *payload_hash = r.payload_hash;
    return std::nullopt;
}

} // namespace zorvu::storage
