/*
 * Answers the calls under /__control/ that read and change a running server: stored data, mailbox,
 * faults, clock, records and hub. A handler that takes JSON reads it through ZORVU_BODY, checks
 * the fields, finds or creates its user with named_user where it needs one, then calls on the
 * context or the auth and web functions. The user, desktop-code and add-device handlers do their
 * database work in one transaction and commit before they answer; a return on a bad field leaves
 * without the commit. add_routes ties the handlers to verbs and paths, so a new one has no effect
 * until it is added there.
 */
#include "control/routes.hpp"
#include "core/json_util.hpp"

#include "auth/accounts.hpp"
#include "crypto/box_keys.hpp"
#include "crypto/encoding.hpp"
#include "db/schema.hpp"
#include "http/errors.hpp"
#include "realtime/hub.hpp"
#include "web/common.hpp"

namespace zorvu::control {
namespace {

using s = bhttp::status;

// Control routes answer plain JSON; a bad call is a 400 naming the problem.
api_response bad(const std::string& message) { return web_error(s::bad_request, "bad_control_request", message); }

// An empty body counts as {}, so a call without fields need not send one. Arrays, plain values,
// broken JSON and text nested deeper than parse_json allows give nullopt, so callers may look up
// members by name at once.
std::optional<json> body_of(const api_request& req) {
    if (req.body.empty()) return json::object();
    auto j = parse_json(req.body);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// The user a control call names by "user_id" or "email"; with `create`, an
// unknown e-mail address becomes a new confirmed account.
std::optional<auth::user_row> named_user(context& ctx, const json& body, bool create) {
    // `user_id` wins when both are given and ends the search: an unknown id is not tried again by
    // e-mail and creates no account, whatever `create` says.
    if (body.contains("user_id") && body["user_id"].is_string())
        return auth::find_user_by_id(ctx, body["user_id"].get<std::string>());
    if (!body.contains("email") || !body["email"].is_string()) return std::nullopt;
    // Normalising comes first so that the check, the lookup and the creation all use one form of
    // the address; otherwise two spellings could end up as two accounts.
    auto email = auth::normalize_email(body["email"].get<std::string>());
    if (!auth::plausible_email(email)) return std::nullopt;
    auto u = auth::find_user_by_email(ctx, email);
    if (!u && create) u = auth::create_user(ctx, email, true);
    return u;
}

// Needs a parameter named `req` and returns the 400 from the enclosing handler itself. It expands
// to several statements, so it cannot be the lone body of an `if`. `var` refers into `var_opt`,
// which lives until the handler's block ends.
#define ZORVU_BODY(var)                                                                                                \
    auto var##_opt = body_of(req);                                                                                     \
    if (!var##_opt) return bad("body must be a JSON object");                                                          \
    const json& var = *var##_opt

api_response handle_reset(const api_request&, context& ctx) {
    db::clear_all(ctx.db);
    std::error_code ec;
    // With `ec` a missing folder gives an empty loop and a failed removal is passed over. Only
    // regular files directly in the folder go; subfolders stay.
    for (auto& e : std::filesystem::directory_iterator(ctx.objects_dir, ec))
        if (e.is_regular_file()) std::filesystem::remove(e.path(), ec);
    ctx.mail.clear();
    ctx.fault_rules.clear();
    ctx.rec.clear();
    // Offset 0 puts the clock back on system time and so undoes earlier advance_ms calls too, as
    // they add to the same offset.
    ctx.clock.set_offset_ms(0);
    ctx.hub.close_all();
    return json_response(s::ok, json{{"reset", true}});
}

api_response handle_mailbox(const api_request& req, context& ctx) {
    std::string email;
    // Without the parameter `email` stays empty, which mailbox::read takes as every address.
    if (auto p = req.param("email")) email = auth::normalize_email(*p);
    json out = json::array();
    for (auto& m : ctx.mail.read(email))
        out.push_back({{"email", m.email}, {"kind", m.kind}, {"code", m.code}, {"at", iso8601_ms(m.at_ms)}});
    return json_response(s::ok, json{{"messages", out}});
}

api_response handle_mailbox_clear(const api_request&, context& ctx) {
    ctx.mail.clear();
    return empty_response(s::no_content);
}

// Signs a user in without asking for a code: the account is found or created, marked as signed in
// and given a session.
api_response handle_users(const api_request& req, context& ctx) {
    ZORVU_BODY(body);
    db::transaction tx(ctx.db);
    auto user = named_user(ctx, body, true);
    if (!user) return bad("give an email");
    auth::mark_signed_in(ctx, user->id);
    // `user` is a copy read before the sign-in was marked, so it is read again; the session and
    // the answer would otherwise come from the old row.
    user = auth::find_user_by_id(ctx, user->id);
    auto session = auth::issue_session(ctx, *user);
    tx.commit();
    return json_response(s::ok, ojson{{"user", auth::user_json(*user)}, {"session", session}});
}

api_response handle_desktop_code(const api_request& req, context& ctx) {
    ZORVU_BODY(body);
    db::transaction tx(ctx.db);
    auto user = named_user(ctx, body, true);
    // An unknown user_id ends here too, because named_user creates accounts from e-mail addresses
    // alone.
    if (!user) return bad("give an email or a user_id of an existing user");
    auto code = web::mint_desktop_code(ctx, user->id);
    tx.commit();
    return json_response(s::ok, json{{"code", code}, {"user_id", user->id}, {"email", user->email}});
}

// Adds a device row for a user. An email is enough: the other fields have defaults, so {"email":
// ...} alone gives an active mobile device named "Phone" on "ios", with a fresh key pair.
api_response handle_add_device(const api_request& req, context& ctx) {
    ZORVU_BODY(body);
    db::transaction tx(ctx.db);
    auto user = named_user(ctx, body, true);
    if (!user) return bad("give an email or a user_id");
    std::string type = string_or(body, "type", "mobile");
    if (type != "mobile" && type != "desktop" && type != "web") return bad("type must be mobile, desktop or web");
    // Stays empty when the caller brings its own public key; the answer then has no "keys" member.
    json keys = json::object();
    std::string public_key;
    if (body.contains("public_key") && body["public_key"].is_string()) {
        public_key = body["public_key"].get<std::string>();
    } else {
        // The row below holds the public half alone, so the answer is where the caller gets the
        // secret half.
        auto pair = crypto::generate_box_key_pair();
        public_key = crypto::base64_encode(pair.public_key);
        keys = {{"public_key", public_key}, {"secret_key", crypto::base64_encode(pair.secret_key)}};
    }
    std::string id = crypto::uuid_v4();
    // device_fingerprint is a literal NULL and takes no placeholder, so from there on the numbers
    // trail the columns by one: public_key is the eighth column but ?7, and seq the twelfth but
    // ?11. Adding a column means renumbering the binds after it. last_seen is stored as sent,
    // without a check that it is a time, while created_at follows the movable clock.
    ctx.db
        .prepare("INSERT INTO devices(id, user_id, installation_id, name, type, platform, device_fingerprint, "
                 "public_key, is_active, "
                 "last_seen, created_at, seq) VALUES(?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7, ?8, ?9, ?10, ?11)")
        .bind(1, id)
        .bind(2, user->id)
        .bind(3, string_or(body, "installation_id", crypto::random_hex(16)))
        .bind(4, string_or(body, "name", type == "mobile" ? "Phone" : "Device"))
        .bind(5, type)
        .bind(6, string_or(body, "platform", type == "mobile" ? "ios" : "linux"))
        .bind(7, public_key)
        .bind(8, bool_or(body, "is_active", true))
        .bind(9, body.contains("last_seen") && body["last_seen"].is_string()
                     ? std::optional(body["last_seen"].get<std::string>())
                     : std::nullopt)
        .bind(10, ctx.clock.now_ms())
        .bind(11, db::next_seq(ctx.db, db::ordered_table::devices))
        .run();
    // Read back inside the transaction, which sees its own insert. The column list must be
    // k_device_columns, the one that goes with device_json.
    auto st = ctx.db.prepare(std::string("SELECT ") + web::k_device_columns + " FROM devices WHERE id = ?1");
    st.bind(1, id);
    st.step();
    auto device = web::device_json(st);
    tx.commit();
    ojson out = {{"device", device}, {"user_id", user->id}};
    if (!keys.empty()) out["keys"] = keys;
    return json_response(s::ok, out);
}

api_response handle_remove_device(const api_request& req, context& ctx) {
    ZORVU_BODY(body);
    if (!body.contains("device_id") || !body["device_id"].is_string()) return bad("give a device_id");
    if (!web::remove_device(ctx, body["device_id"].get<std::string>()))
        return web_error(s::not_found, "device_not_found", "No such device.");
    return json_response(s::ok, json{{"removed", true}});
}

api_response handle_claim(const api_request& req, context& ctx) {
    ZORVU_BODY(body);
    if (!body.contains("channel_id") || !body["channel_id"].is_string()) return bad("give a channel_id");
    auto user = named_user(ctx, body, true);
    if (!user) return bad("give the phone's email or user_id");
    // The status and body of the claim go out unchanged, so a refused claim does not take the form
    // that bad() gives.
    auto result = web::claim_pairing_channel(ctx, body["channel_id"].get<std::string>(), *user);
    return json_response(result.status, result.body);
}

// Arms a fault after checking all its fields, so a refused call leaves the rules as they were. For
// example {"path": "/x", "status": 503, "count": 2} gives a rule without delay or drop that
// faults::take hands out twice for paths starting with /x.
api_response handle_add_fault(const api_request& req, context& ctx) {
    ZORVU_BODY(body);
    faults::rule r;
    if (!body.contains("path") || !body["path"].is_string() || body["path"].get<std::string>().empty() ||
        body["path"].get<std::string>()[0] != '/')
        return bad("give a path starting with /");
    r.path = body["path"].get<std::string>();
    r.method = string_or(body, "method");
    r.status = int(int_or(body, "status", 0));
    r.delay_ms = int(int_or(body, "delay_ms", 0));
    r.drop = bool_or(body, "drop", false);
    r.remaining = int(int_or(body, "count", 1));
    // A JSON string is used as its bare text and other values as their JSON text: "oops" answers
    // oops without quotes, {"a": 1} answers {"a":1}.
    if (body.contains("body"))
        r.body = body["body"].is_string() ? body["body"].get<std::string>() : body["body"].dump();
    if (r.status != 0 && (r.status < 100 || r.status > 599)) return bad("status must be 100 to 599");
    if (r.delay_ms < 0 || r.delay_ms > 120000) return bad("delay_ms must be 0 to 120000");
    // faults::take hands a rule out before it looks at what remains, so a count of 0 would still
    // fire once.
    if (r.remaining < 1) return bad("count must be 1 or more");
    // A rule without effect is refused, since it would still match, use up its count and keep
    // later rules on the same path from being reached.
    if (r.status == 0 && r.delay_ms == 0 && !r.drop) return bad("give a status, a delay_ms or drop");
    ctx.fault_rules.add(r);
    return json_response(s::ok, json{{"armed", true}});
}

api_response handle_list_faults(const api_request&, context& ctx) {
    json out = json::array();
    // "count" is what remains of each rule, not the number it was armed with; used-up rules are
    // already gone from the list.
    for (auto& r : ctx.fault_rules.list())
        out.push_back({{"method", r.method},
                       {"path", r.path},
                       {"status", r.status},
                       {"delay_ms", r.delay_ms},
                       {"drop", r.drop},
                       {"count", r.remaining}});
    return json_response(s::ok, json{{"faults", out}});
}

api_response handle_clear_faults(const api_request&, context& ctx) {
    ctx.fault_rules.clear();
    return empty_response(s::no_content);
}

api_response handle_broadcast(const api_request& req, context& ctx) {
    ZORVU_BODY(body);
    if (!body.contains("topic") || !body["topic"].is_string() || !body.contains("event") || !body["event"].is_string())
        return bad("give a topic and an event");
    // The payload may be any JSON value, not just an object; a missing one becomes {}.
    json payload = body.contains("payload") ? body["payload"] : json::object();
    ctx.hub.broadcast_from_server(body["topic"].get<std::string>(), bool_or(body, "private", false),
                                  body["event"].get<std::string>(), payload, ctx, "control");
    return json_response(s::ok, json{{"sent", true}});
}

api_response clock_state(context& ctx) {
    return json_response(s::ok, json{{"now", iso8601_ms(ctx.clock.now_ms())},
                                     {"now_ms", ctx.clock.now_ms()},
                                     {"offset_ms", ctx.clock.offset_ms()}});
}

api_response handle_get_clock(const api_request&, context& ctx) { return clock_state(ctx); }

// `advance_ms` adds to the offset and `offset_ms` replaces it: from an offset of 60000, advancing
// by 5000 gives 65000, while setting 5000 gives 5000. Negative values move the clock back. When
// both are sent as whole numbers, `advance_ms` wins and the other is ignored.
api_response handle_set_clock(const api_request& req, context& ctx) {
    ZORVU_BODY(body);
    if (body.contains("advance_ms") && body["advance_ms"].is_number_integer())
        ctx.clock.advance_ms(body["advance_ms"].get<std::int64_t>());
    else if (body.contains("offset_ms") && body["offset_ms"].is_number_integer())
        ctx.clock.set_offset_ms(body["offset_ms"].get<std::int64_t>());
    else return bad("give advance_ms or offset_ms (whole milliseconds)");
    // Answered after the change, so the caller sees the new time and offset.
    return clock_state(ctx);
}

// The records are kept as JSON text and answered as they are.
api_response records(const char* name, std::string array) {
    // Nothing is escaped or parsed here: `name` must be plain text that needs no escaping and
    // `array` a complete JSON array. "requests" with [] gives {"requests":[]}.
    return text_response(s::ok, "application/json; charset=utf-8", std::string("{\"") + name + "\":" + array + "}");
}
api_response handle_requests(const api_request&, context& ctx) { return records("requests", ctx.rec.requests()); }
api_response handle_broadcasts(const api_request&, context& ctx) { return records("broadcasts", ctx.rec.broadcasts()); }
// Unlike the two record dumps above, this asks the hub at the time of the call, so clearing the
// records does not change it.
api_response handle_subscriptions(const api_request&, context& ctx) {
    return json_response(s::ok, json{{"subscriptions", ctx.hub.dump_subscriptions()}});
}
// Empties requests and broadcasts together; there is no route for one kind alone.
api_response handle_clear_records(const api_request&, context& ctx) {
    ctx.rec.clear();
    return empty_response(s::no_content);
}

api_response handle_bucket_credentials(const api_request&, context& ctx) {
    return json_response(s::ok, json{{"access_key_id", ctx.keys.bucket_access_key},
                                     {"secret_access_key", ctx.keys.bucket_secret_key},
                                     {"region", ctx.cfg.region}});
}

} // namespace

// The handlers are local to this source, so this is the one way to reach them. Several paths carry
// more than one verb, such as the faults path with post, get and delete.
void add_routes(router& r) {
    using v = bhttp::verb;
    r.add(v::post, "/__control/reset", handle_reset);
    r.add(v::get, "/__control/mailbox", handle_mailbox);
    r.add(v::delete_, "/__control/mailbox", handle_mailbox_clear);
    r.add(v::post, "/__control/users", handle_users);
    r.add(v::post, "/__control/desktop-code", handle_desktop_code);
    r.add(v::post, "/__control/devices", handle_add_device);
    r.add(v::post, "/__control/devices/remove", handle_remove_device);
    r.add(v::post, "/__control/pairing/claim", handle_claim);
    r.add(v::post, "/__control/faults", handle_add_fault);
    r.add(v::get, "/__control/faults", handle_list_faults);
    r.add(v::delete_, "/__control/faults", handle_clear_faults);
    r.add(v::post, "/__control/broadcast", handle_broadcast);
    r.add(v::get, "/__control/clock", handle_get_clock);
    r.add(v::post, "/__control/clock", handle_set_clock);
    r.add(v::get, "/__control/requests", handle_requests);
    r.add(v::get, "/__control/broadcasts", handle_broadcasts);
    r.add(v::get, "/__control/subscriptions", handle_subscriptions);
    r.add(v::delete_, "/__control/records", handle_clear_records);
    r.add(v::get, "/__control/bucket-credentials", handle_bucket_credentials);
}

} // namespace zorvu::control
