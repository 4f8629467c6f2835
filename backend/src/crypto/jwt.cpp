/*
 * Signs and verifies compact tokens of three base64url parts joined by dots, with an HMAC-SHA256
 * over the first two. Verification goes from structure to algorithm to signature to time limits,
 * and the first failed check decides the error. Claims are handed out only once the signature
 * matches, but they may then accompany an error, so callers need to test ok().
 */
#include "crypto/jwt.hpp"

#include "core/json_util.hpp"
#include "crypto/encoding.hpp"

namespace zorvu::crypto {

std::string jwt_sign_hs256(const nlohmann::json& claims, std::string_view secret) {
    // ordered_json keeps insertion order, so "alg" is written before "typ".
    nlohmann::ordered_json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    std::string signing_input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
    return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

jwt_verified jwt_verify_hs256(std::string_view token, std::string_view secret, std::int64_t now_s) {
    // The result starts as malformed, so the bare returns below already report the right error.
    jwt_verified out;
    auto d1 = token.find('.');
    if (d1 == std::string_view::npos) return out;
    auto d2 = token.find('.', d1 + 1);
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return out;
    auto header_text = base64url_decode(token.substr(0, d1));
    auto payload_text = base64url_decode(token.substr(d1 + 1, d2 - d1 - 1));
    auto signature = base64url_decode(token.substr(d2 + 1));
    if (!header_text || !payload_text || !signature) return out;
    auto header = parse_json(*header_text);
    auto claims = parse_json(*payload_text);
    if (!header.is_object() || !claims.is_object()) return out;
    if (!header.contains("alg") || header["alg"] != "HS256") {
        out.error = jwt_error::unsupported_algorithm;
        return out;
    }
    // The HMAC covers the token text exactly as received. Dumping the parsed JSON again could
    // change key order or spacing and break a valid signature.
    auto expected = hmac_sha256(secret, token.substr(0, d2));
    if (!constant_time_equal(expected, *signature)) {
        out.error = jwt_error::bad_signature;
        return out;
    }
    out.claims = std::move(claims);
    auto& c = out.claims;
    // Times are read as double, so fractional values work. With now_s at 1000, an nbf of 1000
    // passes and an exp of 1000 has expired; exp must be greater than now_s.
    if (c.contains("nbf") && c["nbf"].is_number() && c["nbf"].get<double>() > double(now_s)) {
        out.error = jwt_error::not_yet_valid;
        return out;
    }
    // The expiry is mandatory: a correctly signed token without a numeric exp is reported as
    // malformed.
    if (!c.contains("exp") || !c["exp"].is_number()) {
        out.error = jwt_error::malformed;
        return out;
    }
    if (c["exp"].get<double>() <= double(now_s)) {
        out.error = jwt_error::expired;
        return out;
    }
    out.error = jwt_error::none;
    return out;
}

const char* jwt_error_text(jwt_error e) {
    switch (e) {
    case jwt_error::none:
        return "ok";
    case jwt_error::malformed:
        return "invalid JWT: unable to parse or verify signature, token is malformed";
    case jwt_error::unsupported_algorithm:
        return "invalid JWT: signing method is not HS256";
    case jwt_error::bad_signature:
        return "invalid JWT: unable to parse or verify signature, signature is invalid";
    case jwt_error::expired:
        return "invalid JWT: token is expired";
    case jwt_error::not_yet_valid:
        return "invalid JWT: token is not valid yet";
    }
    // Reached only by a value outside the enumerators.
    return "invalid JWT";
}

} // namespace zorvu::crypto
