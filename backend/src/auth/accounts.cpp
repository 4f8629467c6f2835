/*
 * Keeps users, sessions and one-time codes in the database and builds the JSON that describes
 * them. A sign-in runs from a stored code through consume_code to issue_session, which writes the
 * session and refresh token rows and signs an access token naming that session. Addresses are
 * matched as exact text, so callers run them through normalize_email first. Nothing here opens a
 * transaction: callers group the steps that belong together.
 */
#include "auth/accounts.hpp"

#include "crypto/encoding.hpp"
#include "crypto/jwt.hpp"
#include "db/sweep.hpp"

#include <algorithm>
#include <cctype>

namespace zorvu::auth {

std::string normalize_email(std::string email) {
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    email.erase(email.begin(), std::find_if(email.begin(), email.end(), not_space));
    email.erase(std::find_if(email.rbegin(), email.rend(), not_space).base(), email.end());
    for (auto& c : email) c = char(std::tolower(static_cast<unsigned char>(c)));
    return email;
}

bool plausible_email(const std::string& e) {
    if (e.size() < 3 || e.size() > 254) return false;
    auto at = e.find('@');
    if (at == std::string::npos || at == 0 || at != e.rfind('@')) return false;
    auto dot = e.find('.', at);
    if (dot == std::string::npos || dot == at + 1 || dot == e.size() - 1) return false;
    return std::none_of(e.begin(), e.end(), [](unsigned char c) { return std::isspace(c) || c < 0x20; });
}

namespace {

// Reads by column position, so both finders must select the same five columns in this order. A
// NULL time stays an empty optional.
user_row read_user(db::statement& st) {
    user_row u;
    u.id = st.text(0);
    u.email = st.text(1);
    u.created_at = st.integer(2);
    if (!st.is_null(3)) u.confirmed_at = st.integer(3);
    if (!st.is_null(4)) u.last_sign_in_at = st.integer(4);
    return u;
}

// The address and kind are hashed with the code, so a digest stored for one address or kind
// matches no other.
std::string code_digest(const std::string& email, const std::string& kind, const std::string& code) {
    return crypto::sha256_hex(kind + "\n" + email + "\n" + code);
}

ojson opt_time(const std::optional<std::int64_t>& t) { return t ? ojson(iso8601_ms(*t)) : ojson(nullptr); }

} // namespace

std::optional<user_row> find_user_by_email(context& ctx, const std::string& email) {
    auto st = ctx.db.prepare("SELECT id, email, created_at, confirmed_at, last_sign_in_at FROM users WHERE email = ?1");
    st.bind(1, email);
    if (!st.step()) return std::nullopt;
    return read_user(st);
}

std::optional<user_row> find_user_by_id(context& ctx, const std::string& id) {
    auto st = ctx.db.prepare("SELECT id, email, created_at, confirmed_at, last_sign_in_at FROM users WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_user(st);
}

// Does not look for an existing account; handle_otp does so first, in the same transaction.
user_row create_user(context& ctx, const std::string& email, bool confirmed) {
    user_row u{crypto::uuid_v4(), email, ctx.clock.now_ms(), std::nullopt, std::nullopt};
    if (confirmed) u.confirmed_at = u.created_at;
    auto st = ctx.db.prepare("INSERT INTO users(id, email, created_at, confirmed_at) VALUES(?1, ?2, ?3, ?4)");
    st.bind(1, u.id).bind(2, u.email).bind(3, u.created_at);
    if (confirmed) st.bind(4, u.created_at);
    else st.bind_null(4);
    st.run();
    return u;
}

// COALESCE keeps an earlier confirmation time, so a first sign-in also confirms the account. A
// user_row read before this call is out of date.
void mark_signed_in(context& ctx, const std::string& user_id) {
    auto now = ctx.clock.now_ms();
    ctx.db.prepare("UPDATE users SET last_sign_in_at = ?1, confirmed_at = COALESCE(confirmed_at, ?1) WHERE id = ?2")
        .bind(1, now)
        .bind(2, user_id)
        .run();
}

ojson user_json(const user_row& u) {
    auto created = iso8601_ms(u.created_at);
    return {{"id", u.id},
            {"aud", "authenticated"},
            {"role", "authenticated"},
            {"email", u.email},
            {"email_confirmed_at", opt_time(u.confirmed_at)},
            {"phone", ""},
            {"confirmed_at", opt_time(u.confirmed_at)},
            {"last_sign_in_at", opt_time(u.last_sign_in_at)},
            {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
            {"user_metadata", ojson::object()},
            {"identities", ojson::array()},
            {"created_at", created},
            {"updated_at", created},
            {"is_anonymous", false}};
}

// check_access_token demands sub, role, aud and a live session_id, so the two must change
// together. The token is not stored: it ends at exp or with its session.
std::string access_token_for(context& ctx, const user_row& u, const std::string& session_id) {
    auto now = ctx.clock.now_s();
    nlohmann::json claims = {{"aud", "authenticated"},
                             {"exp", now + k_access_token_lifetime_s},
                             {"iat", now},
                             {"iss", "zorvu-local/auth/v1"},
                             {"sub", u.id},
                             {"email", u.email},
                             {"phone", ""},
                             {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                             {"user_metadata", nlohmann::json::object()},
                             {"role", "authenticated"},
                             {"aal", "aal1"},
                             {"amr", {{{"method", "otp"}, {"timestamp", now}}}},
                             {"session_id", session_id},
                             {"is_anonymous", false}};
    return crypto::jwt_sign_hs256(claims, ctx.keys.jwt_secret);
}

// The arguments decide what is written. With neither id nor token (a verified code) both rows are
// new; with the id alone (a rotation) only a refresh token is added; with both (a repeated
// refresh) neither is, and just the access token is fresh.
ojson issue_session(context& ctx, const user_row& u, std::string session_id, std::optional<std::string> refresh_token) {
    auto now_ms = ctx.clock.now_ms();
    db::sweep_expired(ctx.db, now_ms);
    if (session_id.empty()) {
        session_id = crypto::uuid_v4();
        ctx.db.prepare("INSERT INTO sessions(id, user_id, created_at) VALUES(?1, ?2, ?3)")
            .bind(1, session_id)
            .bind(2, u.id)
            .bind(3, now_ms)
            .run();
    }
    if (!refresh_token) {
        refresh_token = crypto::random_hex(16);
        ctx.db.prepare("INSERT INTO refresh_tokens(token_hash, session_id, created_at) VALUES(?1, ?2, ?3)")
            .bind(1, crypto::sha256_hex(*refresh_token))
            .bind(2, session_id)
            .bind(3, now_ms)
            .run();
    }
    auto now = ctx.clock.now_s();
    return {{"access_token", access_token_for(ctx, u, session_id)},
            {"token_type", "bearer"},
            {"expires_in", k_access_token_lifetime_s},
            {"expires_at", now + k_access_token_lifetime_s},
            {"refresh_token", *refresh_token},
            {"user", user_json(u)}};
}

bool session_active(context& ctx, const std::string& session_id) {
    auto st = ctx.db.prepare("SELECT 1 FROM sessions WHERE id = ?1 AND revoked_at IS NULL");
    st.bind(1, session_id);
    return st.step();
}

// Holds one row per address and kind, so asking again also resets the attempts. expires_at is in
// seconds, unlike the millisecond times of users and sessions.
void store_code(context& ctx, const std::string& email, const std::string& kind, const std::string& code,
                std::int64_t lifetime_s) {
    ctx.db
        .prepare("INSERT INTO one_time_codes(email, kind, code_hash, expires_at, attempts) VALUES(?1, ?2, ?3, ?4, 0) "
                 "ON CONFLICT(email, kind) DO UPDATE SET code_hash = excluded.code_hash, expires_at = "
                 "excluded.expires_at, attempts = 0")
        .bind(1, email)
        .bind(2, kind)
        .bind(3, code_digest(email, kind, code))
        .bind(4, ctx.clock.now_s() + lifetime_s)
        .run();
}

// No stored code, a wrong one and an expired one all give false. A failed attempt is written to
// the database, so the caller must commit after false too.
bool consume_code(context& ctx, const std::string& email, const std::string& kind, const std::string& code) {
    auto st =
        ctx.db.prepare("SELECT code_hash, expires_at, attempts FROM one_time_codes WHERE email = ?1 AND kind = ?2");
    st.bind(1, email).bind(2, kind);
    if (!st.step()) return false;
    bool match = crypto::constant_time_equal(st.text(0), code_digest(email, kind, code));
    bool fresh = st.integer(1) > ctx.clock.now_s();
    // Counts the earlier failures. With a limit of 5, the fifth wrong guess finds 4 here, and 4 +
    // 1 reaches the limit: the row is deleted and even the right code fails from then on.
    int attempts = int(st.integer(2));
    if (match && fresh) {
        ctx.db.prepare("DELETE FROM one_time_codes WHERE email = ?1 AND kind = ?2").bind(1, email).bind(2, kind).run();
        return true;
    }
    // A code that keeps being guessed stops working.
    if (!fresh || attempts + 1 >= k_otp_max_attempts)
        ctx.db.prepare("DELETE FROM one_time_codes WHERE email = ?1 AND kind = ?2").bind(1, email).bind(2, kind).run();
    else
        ctx.db.prepare("UPDATE one_time_codes SET attempts = attempts + 1 WHERE email = ?1 AND kind = ?2")
            .bind(1, email)
            .bind(2, kind)
            .run();
    return false;
}

} // namespace zorvu::auth
