/*
 * Recomputes the AWS Signature Version 4 of a request and compares it with the one in its
 * Authorization header. The header is parsed into scope, signed names and signature; then scope,
 * date, payload hash and signed names are checked in that order, and only afterwards is the
 * signature computed. Each check returns nullopt to go on or a finished result to refuse. Later
 * steps rely on earlier ones, for instance on the scope having five parts and on the date being
 * present, so the order matters.
 */
#include "crypto/sigv4.hpp"

#include "crypto/encoding.hpp"
#include "http/url.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>

namespace zorvu::crypto {
namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Turns each run of whitespace into one space, so "a  \t b" becomes "a b". Signer and verifier
// must reduce header values alike, or their hashes differ.
std::string collapse_spaces(std::string_view v) {
    std::string out;
    bool in_space = false;
    // trim removes only spaces and tabs at the ends; a line break there survives as a single
    // space.
    for (char c : trim(v)) {
        bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (space) {
            if (!in_space) out += ' ';
            in_space = true;
        } else {
            out += c;
            in_space = false;
        }
    }
    return out;
}

// Accepts the basic form such as 20240102T030405Z: 16 characters, "T" at index 8 and "Z" at index
// 15. epoch is written only on success.
bool parse_amz_date(const std::string& s, std::int64_t& epoch) {
    if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return false;
    // With all other positions proved to be digits, std::stoi below cannot throw.
    for (std::size_t i = 0; i < 15; ++i)
        if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 202401 is stored as 124 and 0.
    tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(s.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(s.substr(6, 2));
    tm.tm_hour = std::stoi(s.substr(9, 2));
    tm.tm_min = std::stoi(s.substr(11, 2));
    tm.tm_sec = std::stoi(s.substr(13, 2));
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return false;
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    epoch = std::int64_t(timegm(&tm));
    return true;
}

sigv4_result fail(sigv4_error e, std::string message) { return {e, std::move(message), {}, {}}; }

constexpr std::string_view k_streaming_payloads[] = {
    "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
    "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
    "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
    "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD",
    "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER",
};

// The values of a header, each trimmed, joined by ", " in the order they came.
std::optional<std::string> joined_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                         std::string_view name) {
    // An absent header stays nullopt, while one that is present but blank becomes an empty string;
    // callers tell the two apart.
    std::optional<std::string> joined;
    for (auto& [k, v] : headers) {
        if (k != name) continue;
        if (joined) *joined += ", ";
        else joined.emplace();
        *joined += trim(v);
    }
    return joined;
}

// The pieces between the separators, in order.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> out;
    while (true) {
        auto at = text.find(separator);
        // The result has at least one element: empty text gives one empty piece, and "a;;b" gives
        // "a", "" and "b". When no separator is left, at is npos and substr takes the whole
        // remainder.
        out.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text = text.substr(at + 1);
    }
}

// The scope names the key, the service and the region the store expects.
std::optional<sigv4_result> check_scope(const std::vector<std::string>& scope, const sigv4_credentials& cred) {
    // Indexing up to 3 is valid because parse_sigv4_authorization accepts only scopes of five
    // parts.
    if (!constant_time_equal(scope[0], cred.access_key_id))
        return fail(sigv4_error::unknown_access_key,
                    "The AWS Access Key Id you provided does not exist in our records.");
    if (scope[3] != cred.service)
        return fail(sigv4_error::malformed_authorization, "The authorization header is malformed; incorrect service.");
    if (scope[2] != cred.region)
        return fail(sigv4_error::wrong_region, "The authorization header is malformed; the region '" + scope[2] +
                                                   "' is wrong; expecting '" + cred.region + "'");
    return std::nullopt;
}

// X-Amz-Date is a time of the scope's day, within 15 minutes of now.
std::optional<sigv4_result> check_date(const std::optional<std::string>& amz_date, const std::string& scope_day,
                                       std::int64_t now_s) {
    std::int64_t signed_at = 0;
    // The null test has to stay on the left, since it guards the dereference.
    if (!amz_date || !parse_amz_date(*amz_date, signed_at))
        return fail(sigv4_error::bad_date, "AWS authentication requires a valid X-Amz-Date header.");
    // The signing key is derived from the day, so the scope and the timestamp must name the same
    // one.
    if (amz_date->substr(0, 8) != scope_day)
        return fail(sigv4_error::malformed_authorization,
                    "The authorization header is malformed; the date does not match X-Amz-Date.");
    // Both limits are inclusive: with now_s at 10000, times from 9100 to 10900 are accepted.
    if (signed_at > now_s + 15 * 60 || signed_at < now_s - 15 * 60)
        return fail(sigv4_error::time_skewed,
                    "The difference between the request time and the current time is too large.");
    return std::nullopt;
}

std::optional<sigv4_result> check_payload_hash(const std::optional<std::string>& payload) {
    if (!payload)
        return fail(sigv4_error::bad_payload_hash, "Missing required header for this request: x-amz-content-sha256.");
    // Only lower-case digits count as a digest. This tests the form of the declared value; the
    // body is not available here to compare with it.
    bool hex64 = payload->size() == 64 && std::all_of(payload->begin(), payload->end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                 });
    if (*payload != "UNSIGNED-PAYLOAD" && !hex64 && !sigv4_streaming_payload(*payload))
        return fail(sigv4_error::bad_payload_hash, "x-amz-content-sha256 must be UNSIGNED-PAYLOAD or a SHA-256 value.");
    return std::nullopt;
}

// The signed names are lower case and cover host, x-amz-date and every
// x-amz-* header: one the signature does not cover could change what the
// request does (metadata, digests, copies).
std::optional<sigv4_result> check_signed_headers(const sigv4_request& req,
                                                 const std::vector<std::string>& signed_names) {
    bool has_host = false, has_date = false;
    for (auto& n : signed_names) {
        // An empty name comes from an empty list or a doubled ";". Upper case is refused because
        // request header names are lower case, so such a name would match none of them.
        if (n.empty() || std::any_of(n.begin(), n.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            return fail(sigv4_error::malformed_authorization,
                        "The authorization header is malformed; bad SignedHeaders.");
        has_host |= n == "host";
        has_date |= n == "x-amz-date";
    }
    if (!has_host || !has_date)
        return fail(sigv4_error::malformed_authorization,
                    "The authorization header is malformed; host and x-amz-date must be signed.");
    // A header sent several times is reported once, and the set gives the caller a stable order.
    std::set<std::string> not_signed; // in name order, each once
    for (auto& [name, value] : req.headers)
        if (name.rfind("x-amz-", 0) == 0 &&
            std::find(signed_names.begin(), signed_names.end(), name) == signed_names.end())
            not_signed.insert(name);
    if (not_signed.empty()) return std::nullopt;
    auto r = fail(sigv4_error::headers_not_signed, "There were headers present in the request which were not signed");
    r.unsigned_headers.assign(not_signed.begin(), not_signed.end());
    return r;
}

} // namespace

bool sigv4_streaming_payload(std::string_view payload_hash) {
    // Compares whole strings, so a value that merely begins with one of the forms does not match.
    return std::find(std::begin(k_streaming_payloads), std::end(k_streaming_payloads), payload_hash) !=
           std::end(k_streaming_payloads);
}

// Paths keep "/" because it separates their segments; query names and values do not, so a slash
// inside them is encoded.
std::string sigv4_uri_encode(std::string_view text, bool keep_slash) {
    return http_util::percent_encode(text, keep_slash ? "/" : "");
}

std::string sigv4_canonical_uri(std::string_view raw_path) {
    // S3 signs the object key encoded once: decode what arrived, then encode
    // every byte but the unreserved ones and "/". A path whose escapes do not
    // decode is encoded as it stands, as the signing client does.
    std::string spaced(raw_path);
    // Replacing "+" must come before decoding: an escaped plus, "%2B", contains no "+" yet and so
    // keeps its meaning. The fallback below encodes raw_path, not the altered copy.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    auto decoded = http_util::percent_decode(spaced, false);
    return sigv4_uri_encode(decoded ? *decoded : std::string(raw_path), true);
}

std::string sigv4_canonical_query(std::string_view raw_query) {
    auto parsed = http_util::parse_query(raw_query);
    if (!parsed) return std::string();
    // Every parameter is signed, a repeated key with each of its values:
    // sorted by the encoded key, then by the encoded value.
    std::vector<std::pair<std::string, std::string>> pairs;
    // An empty-named parameter ("=v") is signed like any other, as "=v".
    for (auto& [k, v] : *parsed) pairs.emplace_back(sigv4_uri_encode(k, false), sigv4_uri_encode(v, false));
    // Sorting follows encoding because the order is defined on the encoded text. "b=2&a=3&a=1"
    // comes out as "a=1&a=3&b=2".
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        // The "=" is written even for an empty value, so a bare "k" is signed as "k=".
        out += k + "=" + v;
    }
    return out;
}

// Derives a key by chained HMACs over day, region, service and a fixed ending, then signs a text
// that holds the hash of the canonical request. Each link passes on its raw 32 bytes as the next
// key; converting one to hex would change all that follow. Only the final result becomes hex, in
// lower case.
std::string sigv4_signature(std::string_view secret, std::string_view amz_date, std::string_view region,
                            std::string_view service, std::string_view canonical_request) {
    // The first eight characters are the day, so 20240102T030405Z gives 20240102 for both the
    // scope and the first key.
    std::string date(amz_date.substr(0, 8));
    std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
    std::string to_sign =
        "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" + sha256_hex(canonical_request);
    auto k_date = hmac_sha256("AWS4" + std::string(secret), date);
    auto k_region = hmac_sha256(k_date, region);
    auto k_service = hmac_sha256(k_region, service);
    auto k_signing = hmac_sha256(k_service, "aws4_request");
    return to_hex(hmac_sha256(k_signing, to_sign));
}

// Splits the header at commas into name and value pairs and requires the three named components,
// in whatever order they come. failure is assigned only when nullopt is returned.
std::optional<sigv4_authorization> parse_sigv4_authorization(std::string_view header, sigv4_result& failure) {
    const std::string_view prefix = "AWS4-HMAC-SHA256 ";
    if (header.rfind(prefix, 0) != 0) {
        failure = fail(sigv4_error::malformed_authorization,
                       "The authorization header is malformed; the algorithm must be AWS4-HMAC-SHA256.");
        return std::nullopt;
    }
    std::map<std::string, std::string> parts;
    // A single trailing comma ends the loop quietly, but an empty item between two commas has no
    // "=" and is refused.
    for (std::string_view rest = header.substr(prefix.size()); !rest.empty();) {
        auto comma = rest.find(',');
        std::string item = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        auto eq = item.find('=');
        if (eq == std::string::npos) {
            failure = fail(sigv4_error::malformed_authorization, "The authorization header is malformed.");
            return std::nullopt;
        }
        // The cut is at the first "=", so the value may contain others. A repeated name keeps its
        // last value.
        parts[item.substr(0, eq)] = item.substr(eq + 1);
    }
    if (!parts.count("Credential") || !parts.count("SignedHeaders") || !parts.count("Signature")) {
        failure = fail(sigv4_error::malformed_authorization,
                       "The authorization header is malformed; a component is missing.");
        return std::nullopt;
    }
    // The signed names are kept twice: as the original string, which the canonical request repeats
    // unchanged, and as a list for looking up headers.
    sigv4_authorization a{split(parts["Credential"], '/'), parts["SignedHeaders"], split(parts["SignedHeaders"], ';'),
                          parts["Signature"]};
    // Splitting at "/" means a key id that itself contains a slash yields too many parts and is
    // refused.
    if (a.scope.size() != 5 || a.scope[4] != "aws4_request") {
        failure = fail(sigv4_error::malformed_authorization,
                       "The authorization header is malformed; the Credential is mal-formed.");
        return std::nullopt;
    }
    return a;
}

// Lays out method, path, query, headers, signed names and payload hash, separated by line breaks.
// Headers follow the order of the signed names as sent and are not sorted again here.
std::string sigv4_canonical_request(const sigv4_request& req, const sigv4_authorization& auth,
                                    std::string_view payload_hash) {
    std::string canonical_headers;
    for (auto& n : auth.signed_names)
        canonical_headers += n + ":" + collapse_spaces(joined_header(req.headers, n).value_or("")) + "\n";
    // Each header line already ends in a line break, so the extra one after canonical_headers
    // creates the blank line the format calls for.
    return req.method + "\n" + sigv4_canonical_uri(req.raw_path) + "\n" + sigv4_canonical_query(req.raw_query) + "\n" +
           canonical_headers + "\n" + auth.signed_headers + "\n" + std::string(payload_hash);
}

// Returns either the first refusal or a result with error none. Nothing throws for a bad header
// here; parse problems travel back through failure.
sigv4_result verify_sigv4(const sigv4_request& req, const sigv4_credentials& cred, std::int64_t now_s) {
    auto header = joined_header(req.headers, "authorization");
    if (!header || header->empty()) return fail(sigv4_error::missing_authorization, "Access Denied");
    sigv4_result failure;
    auto auth = parse_sigv4_authorization(*header, failure);
    if (!auth) return failure;
    if (auto r = check_scope(auth->scope, cred)) return *r;
    auto amz_date = joined_header(req.headers, "x-amz-date");
    if (auto r = check_date(amz_date, auth->scope[1], now_s)) return *r;
    auto payload = joined_header(req.headers, "x-amz-content-sha256");
    if (auto r = check_payload_hash(payload)) return *r;
    if (auto r = check_signed_headers(req, auth->signed_names)) return *r;
    // Both dereferences depend on the checks above having refused an absent date or payload hash.
    // Region and service come from the scope but equal the configured ones by now.
    auto expected = sigv4_signature(cred.secret_access_key, *amz_date, auth->scope[2], auth->scope[3],
                                    sigv4_canonical_request(req, *auth, *payload));
    // The comparison is between hex texts, so a signature sent in upper case does not match.
    if (!constant_time_equal(expected, auth->signature))
        return fail(sigv4_error::signature_mismatch, "The request signature we calculated does not match the signature "
                                                     "you provided. Check your key and signing method.");
    // The declared payload hash goes back to the caller, since the request passed in has no body
    // to check it against.
    return {sigv4_error::none, {}, *payload, {}};
}

} // namespace zorvu::crypto
