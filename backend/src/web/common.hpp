#pragma once

#include "auth/accounts.hpp"
#include "core/context.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

#include <optional>
#include <string>
#include <variant>

namespace zorvu::web {

// The signed-in caller of a web service call, or the 401 to answer.
std::variant<auth::user_row, api_response> require_user(const api_request& req, context& ctx);
// The JSON object body of a POST, or the 400/415 to answer.
std::variant<json, api_response> object_body(const api_request& req);

// A string member within length bounds (after nothing is trimmed); sets
// `problem` when it is missing, not a string or out of bounds.
std::optional<std::string> string_member(const json& body, const char* key, std::size_t min_len, std::size_t max_len,
                                         std::string& problem);

// Desktop sign-in codes: one use, short-lived, kept as digests.
std::string mint_desktop_code(context& ctx, const std::string& user_id);
inline constexpr std::int64_t k_desktop_code_lifetime_s = 600;

ojson device_json(db::statement& st, int first_column = 0);
inline constexpr const char* k_device_columns =
    "id, name, type, platform, last_seen, is_active, public_key, created_at";

void add_pairing_routes(router& r);

struct claim_result {
    bhttp::status status;
    ojson body;
};
// The phone side of pairing: a signed-in phone user claims a channel.
claim_result claim_pairing_channel(context& ctx, const std::string& channel_id, const auth::user_row& phone_user);
// Removes a device from its account and tells the account's devices.
bool remove_device(context& ctx, const std::string& device_id);

} // namespace zorvu::web
