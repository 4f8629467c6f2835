/*
 * Holds what the web handlers share: resolving the caller, reading a JSON body and its members,
 * minting desktop codes, and showing or removing devices. The request helpers hand back either a
 * value or a finished refusal, which the handler returns as it is. The code and device helpers
 * work on ctx.db, and removing a device also notifies its account through the hub.
 */
#include "web/common.hpp"

#include "auth/identity.hpp"
#include "core/json_util.hpp"
#include "crypto/encoding.hpp"
#include "db/sweep.hpp"
#include "http/errors.hpp"
#include "http/media_type.hpp"
#include "realtime/hub.hpp"

namespace zorvu::web {

// Turns each failure into a 401 with its own message: no token, an ended session, a bad or expired
// token, or an account that is gone.
std::variant<auth::user_row, api_response> require_user(const api_request& req, context& ctx) {
    auto token = auth::bearer_token(req);
    if (!token)
        return web_error(bhttp::status::unauthorized, "unauthorized",
                         "Sign in first: the request carries no access token.");
    auto check = auth::check_access_token(*token, ctx);
    if (check.status == auth::token_status::ended)
        return web_error(bhttp::status::unauthorized, "unauthorized", "The session has ended.");
    if (check.status != auth::token_status::ok)
        return web_error(bhttp::status::unauthorized, "unauthorized", "The access token is invalid or has expired.");
    // A token can still check out after its account was removed, so the row is looked up each
    // time.
    auto user = auth::find_user_by_id(ctx, check.who.user_id);
    if (!user) return web_error(bhttp::status::unauthorized, "unauthorized", "The account no longer exists.");
    return *user;
}

// The media type is tested before parsing, so a wrong type answers 415 even if the body is also
// malformed.
std::variant<json, api_response> object_body(const api_request& req) {
    auto type = req.header(bhttp::field::content_type);
    if (!http_util::is_json_media_type(type))
        return web_error(bhttp::status::unsupported_media_type, "unsupported_media_type",
                         "Send the body as application/json.");
    auto j = parse_json(req.body);
    // Arrays and bare values parse well but are refused, because callers look members up by name.
    if (j.is_discarded() || !j.is_object())
        return web_error(bhttp::status::bad_request, "invalid_body", "The request body must be a JSON object.");
    return j;
}

std::optional<std::string> string_member(const json& body, const char* key, std::size_t min_len, std::size_t max_len,
                                         std::string& problem) {
    // contains must come first: the body is const, and indexing a const JSON object with a missing
    // key is undefined.
    if (!body.contains(key) || !body[key].is_string()) {
        problem = std::string(key) + " must be a string";
        return std::nullopt;
    }
    auto v = body[key].get<std::string>();
    // Both bounds are inclusive and count bytes, not characters, so an "é" in UTF-8 uses up two.
    if (v.size() < min_len || v.size() > max_len) {
        problem =
            std::string(key) + " must be " + std::to_string(min_len) + " to " + std::to_string(max_len) + " bytes";
        return std::nullopt;
    }
    return v;
}

// Returns the clear code, which can't be had again later because the row keeps its digest. The
// sweep takes milliseconds, while expires_at is in seconds.
std::string mint_desktop_code(context& ctx, const std::string& user_id) {
    db::sweep_expired(ctx.db, ctx.clock.now_ms());
    std::string code = crypto::random_hex(16);
    ctx.db.prepare("INSERT INTO desktop_codes(code_hash, user_id, expires_at) VALUES(?1, ?2, ?3)")
        .bind(1, crypto::sha256_hex(code))
        .bind(2, user_id)
        .bind(3, ctx.clock.now_s() + k_desktop_code_lifetime_s)
        .run();
    return code;
}

// Reads eight columns from c onward in the order of k_device_columns; a change to that list must
// be matched here. A query with other columns in front passes their number as c.
ojson device_json(db::statement& st, int c) {
    return {{"id", st.text(c)},
            {"name", st.text(c + 1)},
            {"type", st.text(c + 2)},
            {"platform", st.text(c + 3)},
            {"last_seen", st.is_null(c + 4) ? ojson(nullptr) : ojson(st.text(c + 4))},
            {"is_active", st.integer(c + 5) != 0},
            {"public_key", st.is_null(c + 6) ? ojson(nullptr) : ojson(st.text(c + 6))},
            {"created_at", iso8601_ms(st.integer(c + 7))}};
}

bool remove_device(context& ctx, const std::string& device_id) {
    auto st = ctx.db.prepare("SELECT user_id FROM devices WHERE id = ?1");
    st.bind(1, device_id);
    if (!st.step()) return false;
    // The owner is read before the delete because the topic below is named after it. An unknown
    // device returns false and notifies no one.
    std::string user_id = st.text(0);
    ctx.db.prepare("DELETE FROM devices WHERE id = ?1").bind(1, device_id).run();
    ctx.hub.broadcast_from_server("account_presence:" + user_id, true, "device_revoked", {{"device_id", device_id}},
                                  ctx);
    return true;
}

} // namespace zorvu::web
