/*
 * Decides who a request speaks for. Handlers check the apikey first, then take the bearer token
 * from the Authorization header and pass it to check_access_token, which verifies it and looks up
 * its session on each call, so an ended session is noticed at once. Nothing is cached or written
 * here.
 */
#include "auth/identity.hpp"
#include "core/json_util.hpp"

#include "crypto/encoding.hpp"
#include "crypto/jwt.hpp"

namespace zorvu::auth {

token_check check_access_token(std::string_view token, const context& ctx) {
    token_check out;
    if (token.empty()) return out;
    if (crypto::constant_time_equal(token, ctx.cfg.anon_key)) {
        out.status = token_status::anon;
        return out;
    }
    auto v = crypto::jwt_verify_hs256(token, ctx.keys.jwt_secret, ctx.clock.now_s());
    if (v.error == crypto::jwt_error::expired) {
        out.status = token_status::expired;
        out.message = "JWT expired";
        return out;
    }
    auto& c = v.claims;
    if (!v.ok() || !c.contains("sub") || !c["sub"].is_string() || string_or(c, "role") != "authenticated" ||
        string_or(c, "aud") != "authenticated") {
        out.status = token_status::invalid;
        out.message =
            v.ok() ? "invalid JWT: claims do not name an authenticated user" : crypto::jwt_error_text(v.error);
        return out;
    }
    // Filled in before the session is looked up, so an ended token carries an identity too: use
    // `who` only when the status is ok.
    out.who.user_id = c["sub"].get<std::string>();
    out.who.email = string_or(c, "email");
    out.who.session_id = string_or(c, "session_id");
    out.who.expires_at = c["exp"].get<std::int64_t>();
    // Every token this server signs names its session; a session that has
    // ended takes its tokens with it.
    auto st = ctx.db.prepare("SELECT 1 FROM sessions WHERE id = ?1 AND user_id = ?2 AND revoked_at IS NULL");
    // The session must belong to the user named in sub, not merely exist.
    st.bind(1, out.who.session_id).bind(2, out.who.user_id);
    if (out.who.session_id.empty() || !st.step()) {
        out.status = token_status::ended;
        out.message = "the session of this token has ended";
        return out;
    }
    out.status = token_status::ok;
    return out;
}

// The scheme matches in any case and extra spaces are dropped: "bearer   abc" gives "abc". Another
// scheme, or nothing after it, gives nullopt, so a returned token is never empty.
std::optional<std::string> bearer_token(const api_request& req) {
    auto h = req.header(bhttp::field::authorization);
    if (h.size() < 7) return std::nullopt;
    std::string scheme = h.substr(0, 7);
    for (auto& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme != "bearer ") return std::nullopt;
    auto token = h.substr(7);
    while (!token.empty() && token.front() == ' ') token.erase(token.begin());
    if (token.empty()) return std::nullopt;
    return token;
}

bool api_key_ok(const api_request& req, const context& ctx, bool& missing) {
    std::string key = req.header("apikey");
    if (key.empty())
        if (auto p = req.param("apikey")) key = *p;
    // Tells the caller which refusal to give, no key or a wrong one. An empty header counts as
    // none and lets the query parameter speak.
    missing = key.empty();
    return !missing && crypto::constant_time_equal(key, ctx.cfg.anon_key);
}

} // namespace zorvu::auth
