/*
 * Guards the way into realtime: one function settles whether a WebSocket upgrade goes ahead, and a
 * POST route takes broadcasts over plain HTTP. Both check the API key first. The upgrade then
 * checks the protocol version and reserves a socket place in the hub, while the broadcast resolves
 * the caller's token and hands each message to the hub together with that caller. Refusals come
 * back as finished responses.
 */
#include "realtime/upgrade.hpp"
#include "core/json_util.hpp"

#include "auth/identity.hpp"
#include "http/errors.hpp"
#include "realtime/hub.hpp"

namespace zorvu::realtime {

api_response check_upgrade(const api_request& req, context& ctx) {
    if (req.path != "/realtime/v1/websocket") return web_error(bhttp::status::not_found, "not_found", "No such route.");
    bool missing = false;
    if (!auth::api_key_ok(req, ctx, missing)) return api_key_error(missing);
    if (auto vsn = req.param("vsn"); vsn && *vsn != "1.0.0" && *vsn != "2.0.0")
        return web_error(bhttp::status::bad_request, "unsupported_version",
                         "Protocol version " + *vsn + " is not supported.");
    // Comes last because it takes a place: a check that refused after it would have to give the
    // place back.
    if (auto refusal = ctx.hub.reserve_socket(req.peer))
        return web_error(bhttp::status::too_many_requests, "too_many_connections", *refusal);
    return empty_response(bhttp::status::switching_protocols);
}

namespace {

// The library's REST fallback for broadcasts sent before a channel joined.
api_response handle_broadcast(const api_request& req, context& ctx) {
    bool missing = false;
    if (!auth::api_key_ok(req, ctx, missing)) return api_key_error(missing);
    auto token = auth::bearer_token(req).value_or(ctx.cfg.anon_key);
    auto caller = auth::check_access_token(token, ctx);
    if (caller.status != auth::token_status::ok && caller.status != auth::token_status::anon)
        return web_error(bhttp::status::unauthorized, "invalid_token", caller.message);
    auto body = parse_json(req.body);
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array())
        return web_error(bhttp::status::bad_request, "invalid_body", "Expected {messages: [...]}.");
    // The whole list is checked before the first message goes out, so a malformed third message
    // stops the first two as well.
    for (auto& m : body["messages"]) {
        if (!m.is_object() || !m.contains("topic") || !m["topic"].is_string() || !m.contains("event") ||
            !m["event"].is_string())
            return web_error(bhttp::status::bad_request, "invalid_body", "Each message needs a topic and an event.");
    }
    for (auto& m : body["messages"]) {
        bool is_private = bool_or(m, "private", false);
        // A missing payload is sent as an empty object; an explicit null stays null.
        nlohmann::json payload = m.contains("payload") ? m["payload"] : nlohmann::json::object();
        if (!ctx.hub.broadcast_from_rest(m["topic"].get<std::string>(), is_private, m["event"].get<std::string>(),
                                         payload, caller, ctx))
            return web_error(bhttp::status::forbidden, "unauthorized", "You may not broadcast on this topic.");
    }
    return empty_response(bhttp::status::accepted);
}

} // namespace

void add_routes(router& r) { r.add(bhttp::verb::post, "/realtime/v1/api/broadcast", handle_broadcast); }

} // namespace zorvu::realtime
