#pragma once

#include "core/context.hpp"
#include "http/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvu::auth {

// Who a request speaks for, from its access token.
struct identity {
    std::string user_id;
    std::string email;
    std::string session_id;
    std::int64_t expires_at = 0;
};

// `ended`: a well-signed token whose session was ended (sign-out, reuse of
// a rotated refresh token) or no longer exists.
enum class token_status { ok, anon, missing, invalid, expired, ended };

struct token_check {
    token_status status = token_status::missing;
    identity who;
    std::string message; // why the token was refused; never the token
};

// The one check of an access token that every surface makes: signature,
// expiry, claims and a session that is still live. The publishable key
// counts as the anonymous role, as the gateway reads it.
token_check check_access_token(std::string_view token, const context& ctx);
std::optional<std::string> bearer_token(const api_request& req);
// The apikey header (or, for the socket, the apikey query parameter) must be
// the publishable key.
bool api_key_ok(const api_request& req, const context& ctx, bool& missing);

} // namespace zorvu::auth
