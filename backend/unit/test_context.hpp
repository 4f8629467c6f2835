#pragma once

// What a handler context refers to, on an in-memory database, for tests
// that call handlers and the hub directly, without a socket.
#include "auth/accounts.hpp"
#include "core/context.hpp"
#include "crypto/jwt.hpp"
#include "db/schema.hpp"
#include "http/message.hpp"
#include "realtime/hub.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

namespace zorvu::unit {

struct test_context {
    explicit test_context(std::filesystem::path objects_dir = {}) : dir(std::move(objects_dir)) {}

    config cfg;
    zorvu::clock clk;
    db::database database{":memory:"};
    realtime::hub hub;
    mailbox mail{false};
    faults fault_rules;
    recorder rec;
    secrets keys = secrets::generate();
    std::mutex mutex;
    std::filesystem::path dir; // where object bodies go
    context ctx{cfg, clk, database, hub, mail, fault_rules, rec, keys, dir, mutex};
};

// An account with a fresh session, made the way a code check makes one.
struct signed_in {
    std::string user_id;
    std::string email;
    std::string session_id;
    std::string access_token;
    std::string refresh_token;
};

inline signed_in sign_in(context& ctx, const std::string& email) {
    auto user = auth::find_user_by_email(ctx, email);
    if (!user) user = auth::create_user(ctx, email, true);
    auto session = auth::issue_session(ctx, *user);
    signed_in out{user->id, email, "", session["access_token"].get<std::string>(),
                  session["refresh_token"].get<std::string>()};
    out.session_id =
        crypto::jwt_verify_hs256(out.access_token, ctx.keys.jwt_secret, ctx.clock.now_s()).claims["session_id"];
    return out;
}

inline api_request make_request(bhttp::verb method, const std::string& target, std::string peer = "127.0.0.1") {
    api_request r;
    r.method = method;
    r.target = target;
    r.path = std::string(http_util::path_of(target));
    r.query = *http_util::parse_query(http_util::query_of(target));
    r.peer = std::move(peer);
    return r;
}

// A JSON request as the clients send it: with the publishable key and, when
// given, a bearer token.
inline api_request json_request(bhttp::verb method, const std::string& target, const context& ctx,
                                const nlohmann::json& body, const std::string& token = {},
                                std::string peer = "127.0.0.1") {
    auto r = make_request(method, target, std::move(peer));
    r.headers.set("apikey", ctx.cfg.anon_key);
    r.headers.set(bhttp::field::content_type, "application/json");
    if (!token.empty()) r.headers.set(bhttp::field::authorization, "Bearer " + token);
    r.body = body.dump();
    r.body_size = r.body.size();
    return r;
}

} // namespace zorvu::unit
