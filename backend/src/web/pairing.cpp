/*
 * Pairs a desktop with a phone through a short-lived channel row. The desktop starts a channel and
 * keeps a secret, the phone's user claims it by id, and the desktop polls the status with that
 * secret. A channel leaves "waiting" once: to "paired" if a signed-in desktop started it, or to
 * "ready" if the phone is to sign the desktop in. While a ready channel lasts, each status answer
 * includes a sign-in code.
 */
#include "auth/identity.hpp"
#include "core/json_util.hpp"
#include "crypto/encoding.hpp"
#include "db/sweep.hpp"
#include "http/errors.hpp"
#include "realtime/hub.hpp"
#include "web/common.hpp"

#include <algorithm>

namespace zorvu::web {
namespace {

using s = bhttp::status;
// Five minutes, in seconds like the expires_at column it is added to.
constexpr std::int64_t k_channel_lifetime_s = 300;

// Upper-case digits are refused: the secret is hashed as text, so "AB" and "ab" would not match
// later.
bool hex64(const std::string& v) {
    return v.size() == 64 &&
           std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

api_response handle_start(const api_request& req, context& ctx) {
    auto body_or = object_body(req);
    if (auto* r = std::get_if<api_response>(&body_or)) return *r;
    const json& body = std::get<json>(body_or);
    // A bearer token makes this the add-device mode; without one the phone
    // signs this desktop in.
    std::optional<auth::user_row> user;
    // The header's presence picks the mode. A bad token therefore answers 401 and does not fall
    // back to signing the desktop in.
    if (req.headers.find(bhttp::field::authorization) != req.headers.end()) {
        auto u = require_user(req, ctx);
        if (auto* r = std::get_if<api_response>(&u)) return *r;
        user = std::get<auth::user_row>(u);
    }
    std::string problem;
    auto installation = string_member(body, "installation_id", 8, 128, problem);
    auto secret = installation ? string_member(body, "poll_secret", 64, 64, problem) : std::nullopt;
    if (!secret) return web_error(s::bad_request, "invalid_body", problem);
    if (!hex64(*secret))
        return web_error(s::bad_request, "invalid_body", "poll_secret must be 64 lower-case hex digits");
    std::optional<std::string> device_name;
    // The name and type are required only when adding a device; without a user they are ignored
    // and device_name stays NULL.
    if (user) {
        device_name = string_member(body, "device_name", 1, 200, problem);
        if (!device_name) return web_error(s::bad_request, "invalid_body", problem);
        if (string_or(body, "device_type") != "desktop")
            return web_error(s::bad_request, "invalid_body", "device_type must be desktop");
    }
    db::sweep_expired(ctx.db, ctx.clock.now_ms());
    std::string id = crypto::uuid_v4();
    auto now = ctx.clock.now_s();
    auto st = ctx.db.prepare("INSERT INTO pairing_channels(id, mode, user_id, installation_id, device_name, "
                             "secret_hash, status, created_at, expires_at) "
                             "VALUES(?1, ?2, ?3, ?4, ?5, ?6, 'waiting', ?7, ?8)");
    st.bind(1, id).bind(2, user ? "add_device" : "desktop_auth");
    // In desktop_auth mode the account is not known yet, so user_id stays NULL; the claim records
    // the phone's user in claimed_by instead.
    if (user) st.bind(3, user->id);
    else st.bind_null(3);
    // Only the digest of the secret is stored, and handle_status hashes what it receives to
    // compare.
    st.bind(4, *installation)
        .bind(5, device_name)
        .bind(6, crypto::sha256_hex(*secret))
        .bind(7, now)
        .bind(8, now + k_channel_lifetime_s)
        .run();
    // The channel's times are in seconds and the formatter takes milliseconds, hence the factor of
    // 1000.
    return json_response(s::ok, ojson{{"channel_id", id},
                                      {"mode", user ? "add_device" : "desktop_auth"},
                                      {"expires_at", iso8601_ms((now + k_channel_lifetime_s) * 1000)}});
}

// The secret is checked before any state is told, so knowing a channel id, which the phone also
// has, is not enough to collect the sign-in code.
api_response handle_status(const api_request& req, context& ctx) {
    auto id = req.param("channel_id");
    if (!id || id->empty()) return web_error(s::bad_request, "invalid_query", "channel_id is required.");
    auto st =
        ctx.db.prepare("SELECT secret_hash, status, expires_at, mode, claimed_by FROM pairing_channels WHERE id = ?1");
    st.bind(1, *id);
    if (!st.step()) return web_error(s::not_found, "channel_not_found", "This pairing code is unknown.");
    auto secret = req.header("x-pair-secret");
    // An absent header is refused outright. The digests are compared in constant time, so timing
    // does not show how much of them matched.
    if (secret.empty() || !crypto::constant_time_equal(crypto::sha256_hex(secret), st.text(0)))
        return web_error(s::forbidden, "invalid_pair_secret", "The pairing secret does not match.");
    std::string status = st.text(1);
    auto expires = st.integer(2);
    // Applies to unclaimed channels only: a paired one goes on answering "paired" after its time,
    // while a ready one is tested again before a code is minted.
    if (expires <= ctx.clock.now_s() && status == "waiting")
        return web_error(s::gone, "channel_expired", "This pairing code has expired. Start a new one.");
    ojson body = {{"status", status}, {"expires_at", iso8601_ms(expires * 1000)}};
    if (status == "ready" && st.text(3) == "desktop_auth" && !st.is_null(4)) {
        if (expires <= ctx.clock.now_s())
            return web_error(s::gone, "channel_expired", "This pairing code has expired. Start a new one.");
        // Each answer carries a fresh single-use code, so no code is stored in the clear.
        body["code"] = mint_desktop_code(ctx, st.text(4));
    }
    return json_response(s::ok, body);
}

// The token is checked before the body, and the claim is made for the token's user; the body
// supplies nothing but the channel id.
api_response handle_claim(const api_request& req, context& ctx) {
    auto u = require_user(req, ctx);
    if (auto* r = std::get_if<api_response>(&u)) return *r;
    auto body_or = object_body(req);
    if (auto* r = std::get_if<api_response>(&body_or)) return *r;
    std::string problem;
    auto id = string_member(std::get<json>(body_or), "channel_id", 1, 64, problem);
    if (!id) return web_error(s::bad_request, "invalid_body", problem);
    auto result = claim_pairing_channel(ctx, *id, std::get<auth::user_row>(u));
    return json_response(result.status, result.body);
}

} // namespace

// Reads and updates the channel in one transaction and returns a status with a JSON body, so it
// can be called without an HTTP request.
claim_result claim_pairing_channel(context& ctx, const std::string& channel_id, const auth::user_row& phone_user) {
    db::transaction tx(ctx.db);
    auto st = ctx.db.prepare("SELECT mode, user_id, status, expires_at FROM pairing_channels WHERE id = ?1");
    st.bind(1, channel_id);
    if (!st.step())
        return {s::not_found, {{"error", "channel_not_found"}, {"message", "This pairing code is unknown."}}};
    std::string mode = st.text(0);
    // Tested before the expiry, so a channel that is both claimed and expired answers 409, not
    // 410.
    if (st.text(2) != "waiting")
        return {s::conflict, {{"error", "already_claimed"}, {"message", "This pairing code was already used."}}};
    // The expiry second itself is too late: a channel started at 1000 expires at 1300 and can be
    // claimed up to 1299.
    if (st.integer(3) <= ctx.clock.now_s())
        return {s::gone, {{"error", "channel_expired"}, {"message", "This pairing code has expired."}}};
    // Only add_device has an owner to compare with; in desktop_auth mode the claiming user becomes
    // the account the desktop signs in to.
    if (mode == "add_device" && st.text(1) != phone_user.id)
        return {s::forbidden,
                {{"error", "account_mismatch"}, {"message", "The desktop is signed in to another account."}}};
    // handle_status mints codes for "ready" alone, so a desktop that is already signed in gets
    // none.
    std::string next = mode == "add_device" ? "paired" : "ready";
    ctx.db.prepare("UPDATE pairing_channels SET status = ?1, claimed_by = ?2 WHERE id = ?3")
        .bind(1, next)
        .bind(2, phone_user.id)
        .bind(3, channel_id)
        .run();
    tx.commit();
    // Sent after the commit, so a desktop that polls on hearing it finds the new status. The event
    // carries the state but no code; that comes only through handle_status.
    ctx.hub.broadcast_from_server("pair:" + channel_id, false, "pairing", {{"e", next}}, ctx);
    return {s::ok, {{"status", next}, {"channel_id", channel_id}}};
}

void add_pairing_routes(router& r) {
    r.add(bhttp::verb::post, "/api/pairing/channel/start", handle_start);
    r.add(bhttp::verb::get, "/api/pairing/channel/status", handle_status);
    r.add(bhttp::verb::post, "/api/pairing/channel/claim", handle_claim);
}

} // namespace zorvu::web
