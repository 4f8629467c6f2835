/*
 * Finds what a request asks for that the store does not do and builds the 501 answers naming it.
 * Two constant tables drive the object check: headers, matched by name, method and sometimes
 * value, and query parameters, matched by name alone. The first match ends the check, so
 * supporting a feature means removing its table entry as well as adding its code.
 */
#include "storage/unsupported.hpp"

#include "http/errors.hpp"

#include <cctype>
#include <string>

namespace zorvu::storage {
namespace {

// One bit per method, so a table row can cover several at once: on_put | on_delete is 12. on_any
// is the sum of the five bits, 1 + 2 + 4 + 8 + 16.
enum method_set : unsigned { on_get = 1, on_head = 2, on_put = 4, on_delete = 8, on_post = 16, on_any = 31 };

unsigned method_bit(bhttp::verb v) {
    switch (v) {
    case bhttp::verb::get:
        return on_get;
    case bhttp::verb::head:
        return on_head;
    case bhttp::verb::put:
        return on_put;
    case bhttp::verb::delete_:
        return on_delete;
    case bhttp::verb::post:
        return on_post;
    default:
        // Zero shares no bit with any row, so header rules do not apply to other methods, not even
        // those marked on_any.
        return 0;
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Looks for a whole item in a comma-separated header value, ignoring case and surrounding blanks:
// "gzip, AWS-Chunked" contains "aws-chunked", but "aws-chunked2" does not. The list alone is
// lowered, so token must be given in lower case.
bool has_token(std::string_view list, std::string_view token) {
    auto l = lower(list);
    std::size_t at = 0;
    // Equality is allowed so that an empty item after a trailing comma is still examined: for "a,"
    // the second pass starts at 2, the length, where substr is valid and gives an empty view.
    while (at <= l.size()) {
        auto comma = l.find(',', at);
        auto item = std::string_view(l).substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item == token) return true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return false;
}

// Values a header may have whose meaning the store carries out anyway.
bool private_acl(std::string_view v) { return lower(v) == "private"; }
// Compared with case, unlike the ACL value above.
bool standard_class(std::string_view v) { return v == "STANDARD"; }
bool not_aws_chunked(std::string_view v) { return !has_token(v, "aws-chunked"); }
// Tests the start of the value, which covers the whole family of streaming payload markers. A
// plain hash or UNSIGNED-PAYLOAD passes.
bool not_streaming(std::string_view v) { return v.rfind("STREAMING-", 0) != 0; }
// Accepts the lone star; a list of ETags is refused.
bool any_match(std::string_view v) { return v == "*"; }

struct refused_header {
    std::string_view name;
    bool prefix; // every header whose name starts with `name`
    // The method_set bits this row applies to; for other methods the header is ignored.
    unsigned methods;
    bool (*carried_out)(std::string_view value); // nullptr: never
};

// On objects; names in lower case.
constexpr refused_header k_refused_headers[] = {
    // Copies (CopyObject, UploadPartCopy) and what only they use.
    {"x-amz-copy-source", true, on_any, nullptr},
    {"x-amz-metadata-directive", false, on_put, nullptr},
    {"x-amz-tagging-directive", false, on_put, nullptr},
    // Bodies of no declared length: the chunked transfer coding.
    {"transfer-encoding", false, on_put, nullptr},
    // Bodies in the aws-chunked encoding, with or without trailing checksums.
    {"content-encoding", false, on_put, not_aws_chunked},
    {"x-amz-content-sha256", false, on_any, not_streaming},
    {"x-amz-trailer", false, on_any, nullptr},
    {"x-amz-decoded-content-length", false, on_any, nullptr},
    // Conditional writes and deletes; If-None-Match: * on PUT is carried out.
    {"if-match", false, on_put | on_delete, nullptr},
    {"if-none-match", false, on_put, any_match},
    {"if-none-match", false, on_delete, nullptr},
    {"if-modified-since", false, on_put | on_delete, nullptr},
    {"if-unmodified-since", false, on_put | on_delete, nullptr},
    {"x-amz-if-match-last-modified-time", false, on_delete, nullptr},
    {"x-amz-if-match-size", false, on_delete, nullptr},
    {"x-amz-write-offset-bytes", false, on_put, nullptr},
    // Access control: objects are reachable by their signed requests alone.
    {"x-amz-acl", false, on_put, private_acl},
    {"x-amz-grant-", true, on_put, nullptr},
    {"x-amz-expected-bucket-owner", false, on_any, nullptr},
    // Tags, encryption at rest, object locks, website redirects, storage classes.
    {"x-amz-tagging", false, on_put, nullptr},
    {"x-amz-server-side-encryption", true, on_any, nullptr},
    {"x-amz-object-lock-", true, on_put, nullptr},
    {"x-amz-bypass-governance-retention", false, on_delete, nullptr},
    {"x-amz-mfa", false, on_delete, nullptr},
    {"x-amz-website-redirect-location", false, on_put, nullptr},
    {"x-amz-storage-class", false, on_put, standard_class},
    // A checksum kind that is not verified.
    {"x-amz-checksum-crc64nvme", false, on_put, nullptr},
};

// Sub-resources and parameters of objects the store does not carry out,
// on any method.
constexpr std::string_view k_refused_parameters[] = {
    "uploads",    "uploadId", "partNumber", "acl",    "tagging",     "versionId",  "retention",
    "legal-hold", "torrent",  "restore",    "select", "select-type", "attributes", "renameObject",
};
// Covers the GET parameters that override response headers, such as response-content-type, without
// listing them.
constexpr std::string_view k_refused_parameter_prefix = "response-";

// The query-string form of Signature Version 4.
constexpr std::string_view k_query_signature_parameters[] = {"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Signature"};

} // namespace

api_response not_implemented_header(std::string_view name) {
    return s3_error(bhttp::status::not_implemented, "NotImplemented",
                    "A header you provided implies functionality that is not implemented: " + std::string(name) + ".",
                    {}, {{"Header", std::string(name)}});
}

api_response not_implemented_parameter(std::string_view name) {
    return s3_error(
        bhttp::status::not_implemented, "NotImplemented",
        "A query parameter you provided implies functionality that is not implemented: " + std::string(name) + ".");
}

api_response not_implemented_operation(std::string_view name) {
    return s3_error(bhttp::status::not_implemented, "NotImplemented",
                    "This object store does not implement " + std::string(name) + ".");
}

// The match is exact and case-sensitive. On buckets, a name accepted here is left out when
// first_parameter looks for what was asked.
bool harmless_parameter(std::string_view name) { return name == "x-id"; }

// Compares each header with the whole table, then each query parameter with its list, and returns
// at the first hit. Headers come first, so a request with both kinds is told about the header.
std::optional<api_response> refuse_unsupported_object_request(const api_request& req) {
    auto method = method_bit(req.method);
    for (auto& field : req.headers) {
        auto name = lower(field.name_string());
        for (auto& r : k_refused_headers) {
            if (!(r.methods & method)) continue;
            // For a prefix row the header name must start with r.name, so "x-amz-grant-" catches
            // "x-amz-grant-read"; other rows need the full name.
            if (r.prefix ? name.rfind(r.name, 0) != 0 : name != r.name) continue;
            // An accepted value moves on to the next row instead of clearing the header, since one
            // name can have several rows. If-None-Match: * passes on PUT but is refused on DELETE
            // by its own row.
            if (r.carried_out && r.carried_out(field.value())) continue;
            return not_implemented_header(name);
        }
    }
    // The value is not looked at, so a bare "?acl" is refused like "?acl=x". Names are compared
    // with case, and the request method plays no part.
    for (auto& [key, value] : req.query) {
        for (auto refused : k_refused_parameters)
            if (key == refused) return not_implemented_parameter(key);
        if (key.rfind(k_refused_parameter_prefix, 0) == 0) return not_implemented_parameter(key);
    }
    return std::nullopt;
}

// One of the three parameters is enough, so an incomplete presigned URL gets the same answer.
// check_signature calls this for the store, buckets and objects alike.
std::optional<api_response> refuse_query_signature(const api_request& req) {
    for (auto& [key, value] : req.query)
        for (auto name : k_query_signature_parameters)
            if (key == name)
                return s3_error(bhttp::status::not_implemented, "NotImplemented",
                                "Query-string authentication (presigned URLs, " +
                                    std::string(k_query_signature_parameters[0]) +
                                    ") is not implemented: sign the request in its Authorization header.");
    return std::nullopt;
}

} // namespace zorvu::storage
