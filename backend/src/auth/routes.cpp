/*
 * Answers the sign-in endpoints: ask for a code, verify it, refresh the tokens, read the user,
 * sign out. Each handler passes the apikey gate first, then validates what it was sent, and only
 * then works on the database through the account functions. The steps of otp, verify and token run
 * in one transaction each, and a refusal that has to leave a trace commits before it answers. A
 * refresh replaces the refresh token, and the old one still leads to its successor for a few
 * seconds.
 */
#include "auth/routes.hpp"

#include "auth/accounts.hpp"
#include "core/json_util.hpp"
#include "auth/identity.hpp"
#include "auth/rate_limit.hpp"
#include "crypto/encoding.hpp"
#include "db/sweep.hpp"
#include "http/errors.hpp"

#include <algorithm>
#include <variant>

namespace zorvu::auth {
namespace {

using s = bhttp::status;

// Arrays and bare values are refused along with broken JSON, so handlers can look up members
// without checking the type first.
std::optional<json> json_body(const api_request& req) {
    auto j = parse_json(req.body);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

api_response bad_json() { return auth_error(s::bad_request, "bad_json", "Could not parse request body as JSON"); }

api_response with_version(api_response r) {
    r.set("X-Supabase-Api-Version", "2024-01-01");
    return r;
}

// The hosted service's answer to a code asked for too soon.
api_response too_soon(std::int64_t wait_s) {
    return auth_error(s::too_many_requests, "over_email_send_rate_limit",
                      "For security purposes, you can only request this after " + std::to_string(wait_s) + " seconds.");
}

// An empty result means go on; otherwise it holds the answer to send.
std::optional<api_response> gate(const api_request& req, const context& ctx) {
    bool missing = false;
    if (!api_key_ok(req, ctx, missing)) return api_key_error(missing);
    return std::nullopt;
}

api_response handle_otp(const api_request& req, context& ctx) {
    if (auto g = gate(req, ctx)) return *g;
    auto body = json_body(req);
    if (!body) return bad_json();
    if (!body->contains("email") || !(*body)["email"].is_string())
        return auth_error(s::bad_request, "validation_failed", "An email address is required");
    std::string email = normalize_email((*body)["email"].get<std::string>());
    if (!plausible_email(email))
        return auth_error(s::bad_request, "validation_failed", "Unable to validate email address: invalid format");
    bool create = true;
    if (body->contains("create_user")) {
        if (!(*body)["create_user"].is_boolean())
            return auth_error(s::bad_request, "validation_failed", "create_user must be a boolean");
        create = (*body)["create_user"].get<bool>();
    }
    db::transaction tx(ctx.db);
    db::sweep_expired(ctx.db, ctx.clock.now_ms());
    auto user = find_user_by_email(ctx, email);
    if (!user && !create) return auth_error(s::unprocessable_entity, "otp_disabled", "Signups not allowed for otp");
    // A refused request makes no account, sends nothing and takes from no budget.
    if (auto wait = std::max(rate_wait(ctx, k_code_requests_per_address, email),
                             rate_wait(ctx, k_code_requests_per_peer, req.peer))) {
        // No budget is charged, but the sweep, and the row rate_wait rewrites when the clock was
        // moved back, have to be kept.
        tx.commit();
        return too_soon(wait);
    }
    // Both budgets are charged only once both allow the request. With burst 1 and 60 s, an address
    // that asks again 10 s later still owes 50000 ms and waits 50 s.
    take_rate(ctx, k_code_requests_per_address, email);
    take_rate(ctx, k_code_requests_per_peer, req.peer);
    // The account starts unconfirmed; mark_signed_in confirms it once a code is verified.
    if (!user) user = create_user(ctx, email, false);
    std::string code = crypto::random_digits(6);
    store_code(ctx, email, "otp", code, k_otp_lifetime_s);
    tx.commit();
    // Delivered after the commit, so a code that goes out is one already stored.
    ctx.mail.deliver({email, "otp", code, ctx.clock.now_ms()});
    return with_version(json_response(s::ok, json::object()));
}

api_response handle_verify(const api_request& req, context& ctx) {
    if (auto g = gate(req, ctx)) return *g;
    auto body = json_body(req);
    if (!body) return bad_json();
    std::string type = string_or(*body, "type");
    if (type != "email" && type != "magiclink")
        return auth_error(s::bad_request, "validation_failed",
                          "Verify requires a verification type of email or magiclink");
    if (!body->contains("email") || !(*body)["email"].is_string() || !body->contains("token") ||
        !(*body)["token"].is_string())
        return auth_error(s::bad_request, "validation_failed", "Verify requires an email and a token");
    std::string email = normalize_email((*body)["email"].get<std::string>());
    std::string token = (*body)["token"].get<std::string>();
    db::transaction tx(ctx.db);
    auto user = find_user_by_email(ctx, email);
    // E-mailed codes are six digits: their guesses are counted per address.
    // Magic-link tokens are too long to guess.
    if (user && type == "email") {
        // With burst 20 and 180 s, twenty checks pass at once and the next waits 180 s.
        if (auto wait = rate_wait(ctx, k_code_checks_per_address, email)) {
            tx.commit();
            return auth_error(s::too_many_requests, "over_request_rate_limit",
                              "Too many codes were tried for this address. Try again in " + std::to_string(wait) +
                                  " seconds.");
        }
        // Charged before the code is compared, so right guesses count as well as wrong ones.
        take_rate(ctx, k_code_checks_per_address, email);
    }
    // Type email is looked up as kind otp, the name handle_otp stores it under. An unknown
    // address, an empty token and a wrong or stale code all end in the answer below.
    bool ok = user && !token.empty() && consume_code(ctx, email, type == "email" ? "otp" : "magiclink", token);
    if (!ok) {
        tx.commit(); // keeps the failed-attempt count
        return auth_error(s::forbidden, "otp_expired", "Token has expired or is invalid");
    }
    mark_signed_in(ctx, user->id);
    // Read again so the answer shows the sign-in and confirmation times just written.
    user = find_user_by_id(ctx, user->id);
    auto session = issue_session(ctx, *user);
    tx.commit();
    return with_version(json_response(s::ok, session));
}

// Each rotated token keeps its successor sealed under a pad derived from the
// rotated token itself: only whoever presents the old token can read it, and
// no usable token is stored in the clear.
std::string successor_pad(const std::string& token) { return crypto::hmac_sha256(token, "zorvu refresh successor"); }

// XOR with the pad both seals and unseals, so current_successor repeats this loop and must stay in
// step with it. Hex makes the raw bytes fit for a text column. A token is rotated once, so its pad
// covers one successor.
std::string seal_successor(const std::string& token, const std::string& successor) {
    auto pad = successor_pad(token);
    std::string out = successor;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = char(out[i] ^ pad[i % pad.size()]);
    return crypto::to_hex(out);
}

// Follows the chain to the token still in use. If A was rotated to B and B to C, A unseals B, B's
// row is revoked and unseals C, and C, not revoked, is returned. A missing row, a missing or
// unreadable seal, or no live token among the first 64 gives nullopt.
std::optional<std::string> current_successor(context& ctx, std::string token) {
    for (int hop = 0; hop < 64; ++hop) {
        auto st = ctx.db.prepare("SELECT revoked_at, successor_sealed FROM refresh_tokens WHERE token_hash = ?1");
        st.bind(1, crypto::sha256_hex(token));
        if (!st.step()) return std::nullopt;
        if (st.is_null(0)) return token;
        if (st.is_null(1)) return std::nullopt;
        auto sealed = crypto::from_hex(st.text(1));
        if (!sealed) return std::nullopt;
        auto pad = successor_pad(token);
        for (std::size_t i = 0; i < sealed->size(); ++i) (*sealed)[i] = char((*sealed)[i] ^ pad[i % pad.size()]);
        token = *sealed;
    }
    return std::nullopt;
}

// The presented token takes one of three ways: still live, it is rotated; rotated within the reuse
// interval, it yields the current token; rotated longer ago, it ends the session.
api_response handle_token(const api_request& req, context& ctx) {
    if (auto g = gate(req, ctx)) return *g;
    auto grant = req.param("grant_type");
    if (!grant || *grant != "refresh_token")
        return auth_error(s::bad_request, "unsupported_grant_type", "Only the refresh_token grant type is supported");
    auto body = json_body(req);
    if (!body) return bad_json();
    if (!body->contains("refresh_token") || !(*body)["refresh_token"].is_string() ||
        (*body)["refresh_token"].get<std::string>().empty())
        return auth_error(s::bad_request, "validation_failed", "A refresh_token is required");
    std::string presented = (*body)["refresh_token"].get<std::string>();
    // An unknown token, an ended session and a user that is gone share this answer.
    auto not_found = [] {
        return auth_error(s::bad_request, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    };

    db::transaction tx(ctx.db);
    auto st = ctx.db.prepare("SELECT r.session_id, r.revoked_at, s.user_id, s.revoked_at FROM refresh_tokens r JOIN "
                             "sessions s ON s.id = r.session_id "
                             "WHERE r.token_hash = ?1");
    st.bind(1, crypto::sha256_hex(presented));
    if (!st.step()) return not_found();
    std::string session_id = st.text(0);
    bool token_rotated = !st.is_null(1);
    std::int64_t rotated_at = token_rotated ? st.integer(1) : 0;
    std::string user_id = st.text(2);
    bool session_revoked = !st.is_null(3);
    if (session_revoked) return not_found();
    auto user = find_user_by_id(ctx, user_id);
    if (!user) return not_found();
    auto now_ms = ctx.clock.now_ms();

    if (token_rotated) {
        // The limit is inclusive: rotated at 1000 ms, a token is still answered at 11000 ms and
        // ends the session at 11001 ms.
        if (now_ms - rotated_at <= k_refresh_reuse_interval_s * 1000) {
            // Presented again shortly after its rotation (two windows refreshing
            // at once): answer with the session's current token, as the first
            // caller got it, instead of an error.
            auto current = current_successor(ctx, presented);
            if (!current) return not_found();
            // Passing the current token keeps the chain from branching: both windows end up with
            // the same refresh token.
            auto session = issue_session(ctx, *user, session_id, *current);
            tx.commit();
            return with_version(json_response(s::ok, session));
        }
        // Reuse after the interval: the token may have been stolen. End the session.
        ctx.db.prepare("UPDATE sessions SET revoked_at = ?1 WHERE id = ?2").bind(1, now_ms).bind(2, session_id).run();
        // The revocation has to outlast the error answer. From here on the session's access tokens
        // fail check_access_token too.
        tx.commit();
        return auth_error(s::bad_request, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }
    auto session = issue_session(ctx, *user, session_id);
    // The plain successor can only be taken from the answer, as its row holds just the digest.
    std::string next = session["refresh_token"].get<std::string>();
    // Revocation and seal are written together, in the transaction that added the successor: a
    // revoked row without a seal would leave a repeated refresh with no token to return.
    ctx.db.prepare("UPDATE refresh_tokens SET revoked_at = ?1, successor_sealed = ?2 WHERE token_hash = ?3")
        .bind(1, now_ms)
        .bind(2, seal_successor(presented, next))
        .bind(3, crypto::sha256_hex(presented))
        .run();
    tx.commit();
    return with_version(json_response(s::ok, session));
}

// The caller of /user and /logout, from its bearer token.
std::variant<user_row, api_response> caller(const api_request& req, context& ctx, std::string* session_id = nullptr) {
    auto token = bearer_token(req);
    if (!token) return auth_error(s::unauthorized, "no_authorization", "This endpoint requires a valid Bearer token");
    auto check = check_access_token(*token, ctx);
    // The publishable key is accepted as a bearer value but names no user.
    if (check.status == token_status::anon)
        return auth_error(s::forbidden, "bad_jwt", "invalid claim: missing sub claim");
    if (check.status == token_status::expired)
        return auth_error(
            s::forbidden, "bad_jwt",
            "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired");
    if (check.status == token_status::ended)
        return auth_error(s::forbidden, "session_not_found", "Session from session_id claim in JWT does not exist");
    if (check.status != token_status::ok) return auth_error(s::forbidden, "bad_jwt", check.message);
    auto user = find_user_by_id(ctx, check.who.user_id);
    if (!user) return auth_error(s::forbidden, "user_not_found", "User from sub claim in JWT does not exist");
    // Set only on success; a refused caller leaves it untouched.
    if (session_id) *session_id = check.who.session_id;
    return *user;
}

api_response handle_user(const api_request& req, context& ctx) {
    if (auto g = gate(req, ctx)) return *g;
    auto who = caller(req, ctx);
    if (auto* r = std::get_if<api_response>(&who)) return *r;
    return with_version(json_response(s::ok, user_json(std::get<user_row>(who))));
}

api_response handle_logout(const api_request& req, context& ctx) {
    if (auto g = gate(req, ctx)) return *g;
    std::string session_id;
    auto who = caller(req, ctx, &session_id);
    if (auto* r = std::get_if<api_response>(&who)) return *r;
    auto scope = req.param("scope");
    auto now = ctx.clock.now_ms();
    // Without a scope, or with a value other than these two, only the caller's own session ends.
    if (scope && (*scope == "global" || *scope == "others")) {
        // For global the first half of the OR holds on every row; for others the id test spares
        // the caller's session. Sessions already ended keep their first revoked_at.
        auto st = ctx.db.prepare("UPDATE sessions SET revoked_at = ?1 WHERE user_id = ?2 AND revoked_at IS NULL AND "
                                 "(?3 = 'global' OR id <> ?4)");
        st.bind(1, now).bind(2, std::get<user_row>(who).id).bind(3, *scope).bind(4, session_id).run();
    } else {
        ctx.db.prepare("UPDATE sessions SET revoked_at = ?1 WHERE id = ?2").bind(1, now).bind(2, session_id).run();
    }
    return with_version(empty_response(s::no_content));
}

} // namespace

// The handlers call gate themselves, so one added here has to do the same.
void add_routes(router& r) {
    r.add(bhttp::verb::post, "/auth/v1/otp", handle_otp);
    r.add(bhttp::verb::post, "/auth/v1/verify", handle_verify);
    r.add(bhttp::verb::post, "/auth/v1/token", handle_token);
    r.add(bhttp::verb::get, "/auth/v1/user", handle_user);
    r.add(bhttp::verb::post, "/auth/v1/logout", handle_logout);
}

} // namespace zorvu::auth
