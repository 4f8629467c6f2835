#pragma once

#include "core/context.hpp"
#include "http/message.hpp"

#include <optional>
#include <string>

namespace zorvu::auth {

struct user_row {
    std::string id;
    std::string email;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> confirmed_at;
    std::optional<std::int64_t> last_sign_in_at;
};

inline constexpr std::int64_t k_access_token_lifetime_s = 3600;
inline constexpr std::int64_t k_otp_lifetime_s = 3600;
inline constexpr std::int64_t k_refresh_reuse_interval_s = 10;
inline constexpr int k_otp_max_attempts = 5;

std::string normalize_email(std::string email);
bool plausible_email(const std::string& email);

std::optional<user_row> find_user_by_email(context& ctx, const std::string& email);
std::optional<user_row> find_user_by_id(context& ctx, const std::string& id);
user_row create_user(context& ctx, const std::string& email, bool confirmed);
void mark_signed_in(context& ctx, const std::string& user_id);

ojson user_json(const user_row& u);
// Starts a session (or, with `session_id`, continues one) and answers the
// token response: access token, refresh token, expiry and user.
ojson issue_session(context& ctx, const user_row& u, std::string session_id = {},
                    std::optional<std::string> refresh_token = std::nullopt);
std::string access_token_for(context& ctx, const user_row& u, const std::string& session_id);
bool session_active(context& ctx, const std::string& session_id);

// A one-time code for an address: stored as a digest with its expiry, the
// previous one of the same kind replaced.
void store_code(context& ctx, const std::string& email, const std::string& kind, const std::string& code,
                std::int64_t lifetime_s);
// Consumes the code when it matches; counts a failed attempt otherwise.
bool consume_code(context& ctx, const std::string& email, const std::string& kind, const std::string& code);

} // namespace zorvu::auth
