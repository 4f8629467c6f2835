#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvu::crypto {

enum class jwt_error { none, malformed, unsupported_algorithm, bad_signature, expired, not_yet_valid };

struct jwt_verified {
    jwt_error error = jwt_error::malformed;
    nlohmann::json claims; // set when error is none or expired
    bool ok() const { return error == jwt_error::none; }
};

// HS256 JSON Web Tokens (RFC 7519), the form of the backend's access tokens.
std::string jwt_sign_hs256(const nlohmann::json& claims, std::string_view secret);
// Checks the header (alg HS256 only), the signature and exp/nbf against now.
jwt_verified jwt_verify_hs256(std::string_view token, std::string_view secret, std::int64_t now_s);
const char* jwt_error_text(jwt_error e);

} // namespace zorvu::crypto
