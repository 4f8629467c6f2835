/*
 * Keeps the channel subscriptions of the connected sockets and decides who may join, send and hear
 * on each. A socket takes a place with reserve_socket, becomes a connection in attach and gives up
 * both in detach; in between, on_frame decodes its frames and passes them to the join, token or
 * broadcast handler. A join is checked in full before its subscription is stored under the full
 * topic. Broadcasts and inserted rows walk the connections, pick the matching subscriptions whose
 * token still holds, and send the finished frames after the walk.
 */
#include "realtime/hub.hpp"
#include "core/json_util.hpp"

#include "auth/accounts.hpp"
#include "rest/filter.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>

namespace zorvu::realtime {

using nlohmann::json;

namespace {

using boost::beast::websocket::close_code;

// What one client may make the server hold. The desktop joins two topics of
// at most one row binding each per socket, the pairing window one; these
// leave room for far more and keep an anonymous client's share small.
constexpr std::size_t k_max_sockets_per_peer = 128;
constexpr std::size_t k_max_sockets = 256;
constexpr std::size_t k_max_topics_per_socket = 32;
constexpr std::size_t k_max_bindings_per_join = 10;
// Measured on the whole frame as received, envelope included, not on the config alone.
constexpr std::size_t k_max_join_bytes = 16 * 1024;
// Every reply echoes the refs and the topic: longer ones close the socket.
constexpr std::size_t k_max_ref_bytes = 64;
// This is also the largest length a binary frame can state in its one-byte field, so a topic from
// such a frame always fits.
constexpr std::size_t k_max_topic_bytes = 255;
constexpr std::size_t k_max_event_bytes = 64;
constexpr std::size_t k_max_reason_bytes = 200;
// A socket may be refused this many times, and once more for every
// k_refusal_regain since; the next refusal closes it. A library retrying a
// bad join now and then never gets there, a probe that keeps on at once.
constexpr int k_refusal_allowance = 20;
constexpr auto k_refusal_regain = std::chrono::seconds(5);

// The columns a row filter may name. A name must be spelled as in the records given to
// announce_insert, since the filter looks it up there and a column missing from the record matches
// nothing.
const std::vector<std::string> k_transfer_columns = {
    "id",        "user_id",      "sender_device_id", "receiver_device_id", "transfer_type", "file_type", "file_name",
    "file_size", "storage_path", "status",           "send_batch_id",      "created_at"};

// "realtime:abc" gives "abc", and a topic without the prefix comes back unchanged. The result
// therefore does not tell whether the prefix was there; handle_join tests that itself.
std::string subtopic_of(const std::string& topic) { return topic.rfind("realtime:", 0) == 0 ? topic.substr(9) : topic; }

// Any status but ok is written as anon with a null user, so an expired or invalid token never puts
// a user id into a record or dump.
json caller_json(const auth::token_check& c) {
    if (c.status == auth::token_status::ok) return {{"role", "authenticated"}, {"user_id", c.who.user_id}};
    return {{"role", "anon"}, {"user_id", nullptr}};
}

} // namespace

// The rest of the name must equal the user id exactly: "account_presence:u1" admits the caller
// whose user_id is "u1", not "u12". An anonymous caller gets into no private topic.
bool hub::may_join_private(const std::string& subtopic, const auth::token_check& caller) {
    // Private topics are authorised by name: only a user's own account channel.
    const std::string prefix = "account_presence:";
    return caller.status == auth::token_status::ok && subtopic.rfind(prefix, 0) == 0 &&
           subtopic.substr(prefix.size()) == caller.who.user_id;
}

// Looks the peer up with find, so that a refused address leaves no empty entry in the map. With
// 128 places held, the peer's next socket is refused even if the server has room; with 256 held in
// all, so is anyone's.
std::optional<std::string> hub::reserve_socket(const std::string& peer) {
    auto it = m_sockets_of_peer.find(peer);
    if (it != m_sockets_of_peer.end() && it->second >= k_max_sockets_per_peer)
        return "Too many realtime connections from this address (at most " + std::to_string(k_max_sockets_per_peer) +
               ").";
    if (m_sockets >= k_max_sockets)
        return "Too many realtime connections (at most " + std::to_string(k_max_sockets) + ").";
    ++m_sockets_of_peer[peer];
    ++m_sockets;
    return std::nullopt;
}

// Undoes one reserve_socket, keeping m_sockets equal to the sum of the per-peer counts. An unknown
// peer changes nothing, which keeps the unsigned counters from wrapping below zero. An entry that
// reaches zero is erased, so the map holds only addresses with open places.
void hub::release_socket(const std::string& peer) {
    auto it = m_sockets_of_peer.find(peer);
    if (it == m_sockets_of_peer.end()) return;
    if (--it->second == 0) m_sockets_of_peer.erase(it);
    --m_sockets;
}

// Counts nothing: the place was already taken by reserve_socket, and detach gives it back once.
// Only a weak link to the sink is kept, so whoever owns the socket decides how long it lives, and
// each use has to lock the link first.
void hub::attach(std::shared_ptr<sink> s, const std::string& peer) {
    auto& c = m_connections[s->id()];
    c.link = s;
    c.peer = peer;
    c.refusals_left = k_refusal_allowance;
    c.refusals_counted = std::chrono::steady_clock::now();
}

// An id that is no longer known is ignored. This matters after close_all, which has already
// released the places: a late detach must not release them a second time.
void hub::detach(std::uint64_t id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) return;
    release_socket(it->second.peer);
    m_connections.erase(it);
}

// Places are given back even where the sink is already gone, since the count belongs to the
// connection and not to the live socket. The binding counter is left alone, so ids given out
// before are not used again.
void hub::close_all() {
    for (auto& [id, c] : m_connections) {
        if (auto s = c.link.lock()) s->close(close_code::going_away, "reset");
        release_socket(c.peer);
    }
    m_connections.clear();
}

void hub::refuse(connection& c, sink& s, const message& m, std::string reason) {
    auto now = std::chrono::steady_clock::now();
    // Whole intervals only: with 3 refusals left and 12 seconds gone, regained is 2 and the count
    // rises to 5.
    auto regained = (now - c.refusals_counted) / k_refusal_regain;
    c.refusals_left = int(std::min<std::int64_t>(k_refusal_allowance, c.refusals_left + regained));
    // The clock moves on only by the intervals counted, 10 of those 12 seconds, so the other 2
    // still count towards the next refusal. At the full allowance it restarts from now, or a long
    // quiet spell would be saved up beyond the cap.
    c.refusals_counted =
        c.refusals_left == k_refusal_allowance ? now : c.refusals_counted + regained * k_refusal_regain;
    if (c.refusals_left == 0) {
        // Frames that still arrive before the socket is detached are dropped by on_frame because
        // of this flag. From a full allowance, 20 refusals in quick succession are answered and
        // the 21st ends here.
        c.closed = true;
        s.close(close_code::policy_error, "too many refused messages");
        return;
    }
    --c.refusals_left;
    // The cut counts bytes and may split a UTF-8 character; encode replaces the broken piece, so
    // the reply can still be written.
    if (reason.size() > k_max_reason_bytes) reason = reason.substr(0, k_max_reason_bytes) + "...";
    send(s, reply(m, "error", {{"reason", std::move(reason)}}));
}

void hub::send(sink& s, const message& m) { s.send(std::make_shared<const std::string>(encode(m))); }

// Callers pass the subtopic without its "realtime:" prefix, and call this only once the broadcast
// is permitted, so refused ones leave no trace here.
void hub::record(context& ctx, const std::string& subtopic, bool is_private, const std::string& event,
                 const json& payload, json from) {
    if (!ctx.cfg.control) return;
    ctx.rec.broadcast({{"topic", subtopic},
                       {"private", is_private},
                       {"event", event},
                       {"payload", payload},
                       {"from", std::move(from)},
                       {"at", iso8601_ms(ctx.clock.now_ms())}});
}

namespace {

// A ref that is not a string passes; after decoding that can only be null, which has no length to
// limit.
bool short_ref(const json& ref) {
    return !ref.is_string() || ref.get_ref<const std::string&>().size() <= k_max_ref_bytes;
}

bool envelope_fits(const message& m) {
    return short_ref(m.join_ref) && short_ref(m.ref) && m.topic.size() <= k_max_topic_bytes &&
           m.event.size() <= k_max_event_bytes;
}

} // namespace

// The order of the checks matters. Undecodable frames close the socket, as there is no message to
// answer. The envelope is measured before the first refuse, because a refusal echoes it. Only then
// are topic and event looked at.
void hub::on_frame(sink& s, const std::string& data, bool binary, context& ctx) {
    auto it = m_connections.find(s.id());
    if (it == m_connections.end() || it->second.closed) return;
    connection& c = it->second;
    decoded d = binary ? decode_binary(data) : decode_text(data);
    if (d.error == decode_error::not_json || d.error == decode_error::bad_shape) {
        s.close(close_code::bad_payload, "invalid message");
        return;
    }
    if (d.error == decode_error::bad_binary) {
        s.close(close_code::unknown_data, "invalid binary message");
        return;
    }
    const message& m = d.msg;
    if (!envelope_fits(m)) {
        c.closed = true;
        s.close(close_code::policy_error, "refs, topic or event too long");
        return;
    }
    if (d.error == decode_error::binary_payload) return refuse(c, s, m, "binary broadcast payloads are not supported");
    if (d.error == decode_error::too_deep)
        return refuse(c, s, m, "the message nests deeper than " + std::to_string(k_max_json_depth) + " levels");
    // The "phoenix" topic belongs to the connection itself and is never joined, so it is answered
    // before the subscription lookup, which would refuse it.
    if (m.topic == "phoenix") {
        if (m.event == "heartbeat") send(s, reply(m, "ok", json::object()));
        else refuse(c, s, m, "unknown event");
        return;
    }
    // A join comes before the lookup because its topic need not be subscribed yet.
    if (m.event == "phx_join") return handle_join(c, s, m, data.size(), ctx);
    auto sub = c.subs.find(m.topic);
    // The token and broadcast handlers fetch the subscription with operator[], which would create
    // an empty one for an unknown topic. This check is what guarantees that it exists.
    if (sub == c.subs.end()) return refuse(c, s, m, "unmatched topic");
    if (m.event == "phx_leave") {
        c.subs.erase(sub);
        send(s, reply(m, "ok", json::object()));
        return;
    }
    if (m.event == "access_token") return handle_access_token(c, s, m, ctx);
    if (m.event == "broadcast") return handle_broadcast(c, s, m, ctx);
    refuse(c, s, m, "event not supported on this channel: " + m.event);
}

// Builds the subscription in a local variable and stores it only after the last check, so a
// refused rejoin leaves the earlier subscription of that topic as it was.
void hub::handle_join(connection& c, sink& s, const message& m, std::size_t frame_bytes, context& ctx) {
    // Binds the message once for the many refusals below. Inside the lambda, this-> is needed to
    // reach the member, since the plain name now means the lambda.
    auto refuse = [&](const std::string& reason) { this->refuse(c, s, m, reason); };
    if (frame_bytes > k_max_join_bytes)
        return refuse("Join too large: " + std::to_string(frame_bytes) + " bytes (at most " +
                      std::to_string(k_max_join_bytes) + ")");
    std::string sub_topic = subtopic_of(m.topic);
    // The prefix is 9 bytes, so an accepted topic has at most 209 bytes in full, well within the
    // envelope limit.
    if (m.topic.rfind("realtime:", 0) != 0 || sub_topic.empty() || sub_topic.size() > 200)
        return refuse("invalid topic");
    // Joining a topic again replaces its entry and adds none, so it is allowed even with 32 topics
    // held.
    if (!c.subs.count(m.topic) && c.subs.size() >= k_max_topics_per_socket)
        return refuse("ChannelRateLimitReached: Too many channels (at most " + std::to_string(k_max_topics_per_socket) +
                      " on one connection)");
    const json& p = m.payload;
    json cfg = p.contains("config") && p["config"].is_object() ? p["config"] : json::object();
    subscription sub;
    sub.topic = m.topic;
    sub.join_ref = m.join_ref;
    sub.is_private = bool_or(cfg, "private", false);
    if (cfg.contains("broadcast") && cfg["broadcast"].is_object()) {
        sub.self = bool_or(cfg["broadcast"], "self", false);
        sub.ack = bool_or(cfg["broadcast"], "ack", false);
    }
    std::string token;
    if (p.contains("access_token") && p["access_token"].is_string()) token = p["access_token"].get<std::string>();
    if (token.empty()) token = ctx.cfg.anon_key; // the socket itself was opened with the publishable key
    sub.caller = auth::check_access_token(token, ctx);
    if (sub.caller.status == auth::token_status::expired) return refuse("InvalidJWTToken: Token has expired");
    // An anonymous caller may go on: it can join public topics, while the next check keeps it out
    // of private ones.
    if (sub.caller.status != auth::token_status::ok && sub.caller.status != auth::token_status::anon)
        return refuse("InvalidJWTToken: " + sub.caller.message);
    if (sub.is_private && !may_join_private(sub_topic, sub.caller))
        return refuse("Unauthorized: You do not have permissions to read from this Channel topic: " + sub_topic);

    json echoed = json::array();
    if (auto why = read_bindings(cfg, sub, echoed)) return refuse(*why);
    // A subscription already held under this topic is replaced whole, with its old bindings and
    // caller. The reply then gives the client the ids that later row messages will carry.
    c.subs[m.topic] = std::move(sub);
    send(s, reply(m, "ok", {{"postgres_changes", echoed}}));
}

// No postgres_changes key means a channel without row bindings, which is fine, but a null or other
// non-array value is refused. One bad binding fails the whole join; the caller then discards sub
// and echoed, half filled as they may be.
std::optional<std::string> hub::read_bindings(const json& cfg, subscription& sub, json& echoed) {
    if (!cfg.contains("postgres_changes")) return std::nullopt;
    if (!cfg["postgres_changes"].is_array()) return "invalid postgres_changes";
    if (cfg["postgres_changes"].size() > k_max_bindings_per_join)
        return "Too many postgres_changes bindings: " + std::to_string(cfg["postgres_changes"].size()) + " (at most " +
               std::to_string(k_max_bindings_per_join) + " in one join)";
    for (auto& b : cfg["postgres_changes"]) {
        binding bd;
        if (auto why = read_binding(b, bd)) return why;
        // The counter is shared by the whole hub, so ids differ between sockets too. Ids used up
        // by a join that fails later are simply skipped.
        bd.id = m_next_binding++;
        json e = {{"id", bd.id}, {"event", bd.event}, {"schema", bd.schema}, {"table", bd.table}};
        if (bd.filter_text) e["filter"] = *bd.filter_text;
        echoed.push_back(e);
        sub.bindings.push_back(std::move(bd));
    }
    return std::nullopt;
}

// Row changes of public.transfers only, with at most an equality filter on
// one of its columns.
std::optional<std::string> hub::read_binding(const json& b, binding& bd) {
    if (!b.is_object()) return "invalid postgres_changes binding";
    bd.event = string_or(b, "event");
    bd.schema = string_or(b, "schema");
    bd.table = string_or(b, "table");
    if (bd.event != "*" && bd.event != "INSERT" && bd.event != "UPDATE" && bd.event != "DELETE")
        return "invalid postgres_changes event: " + bd.event;
    if (bd.schema != "public" || bd.table != "transfers")
        return "Unable to subscribe to changes with given parameters. Please check Realtime is enabled for the given "
               "connect parameters: [schema: " +
               bd.schema + ", table: " + bd.table + "]";
    // A missing or null filter leaves filter_text unset, and announce_insert then matches every
    // row of the table that the caller owns.
    if (!b.contains("filter") || b["filter"].is_null()) return std::nullopt;
    if (!b["filter"].is_string()) return "invalid postgres_changes filter";
    std::string error;
    auto f = rest::parse_realtime_filter(b["filter"].get<std::string>(), error);
    if (!f) return error;
    if (std::find(k_transfer_columns.begin(), k_transfer_columns.end(), f->column) == k_transfer_columns.end())
        return "invalid filter: unknown column " + f->column;
    // The text is kept as the client wrote it for the echo and the dump; matching uses only the
    // parsed column and value.
    bd.filter_text = b["filter"].get<std::string>();
    bd.column = f->column;
    bd.value = f->value;
    return std::nullopt;
}

// Called when a message is about to pass, so a dead token is noticed at its next use. A token
// counts as expired in the very second of expires_at. On false the subscription has been erased:
// the caller must not touch sub again, nor be iterating over c.subs.
bool hub::token_still_valid(connection& c, sink& s, subscription& sub, context& ctx) {
    // An anonymous caller has no session that could end, so its subscription stays.
    if (sub.caller.status != auth::token_status::ok) return true;
    const char* why = sub.caller.who.expires_at <= ctx.clock.now_s()          ? "Token has expired"
                      : !auth::session_active(ctx, sub.caller.who.session_id) ? "Session has ended"
                                                                              : nullptr;
    if (!why) return true;
    json sys = {{"extension", "system"}, {"status", "error"}, {"message", why}, {"channel", subtopic_of(sub.topic)}};
    send(s, {nullptr, nullptr, sub.topic, "system", sys});
    send(s, {sub.join_ref, nullptr, sub.topic, "phx_close", json::object()});
    c.subs.erase(sub.topic);
    return false;
}

// Replaces the caller of one subscription, so later rows and broadcasts are judged by the new
// token. An empty or missing token falls back to the anonymous key, which a public channel accepts
// and a private one does not.
void hub::handle_access_token(connection& c, sink& s, const message& m, context& ctx) {
    auto& sub = c.subs[m.topic];
    std::string token = m.payload.contains("access_token") && m.payload["access_token"].is_string()
                            ? m.payload["access_token"].get<std::string>()
                            : std::string();
    auto checked = auth::check_access_token(token.empty() ? ctx.cfg.anon_key : token, ctx);
    bool allowed = checked.status == auth::token_status::ok || checked.status == auth::token_status::anon;
    // A private channel keeps only tokens of the user it was authorised for.
    if (allowed && sub.is_private && !may_join_private(subtopic_of(m.topic), checked)) allowed = false;
    if (!allowed) {
        // A token that is good in itself but belongs to another user than the private channel's is
        // reported as "Invalid token".
        std::string why = checked.status == auth::token_status::expired ? "Token has expired"
                          : checked.status == auth::token_status::ended ? "Session has ended"
                                                                        : "Invalid token";
        send(s, {nullptr,
                 nullptr,
                 m.topic,
                 "system",
                 {{"extension", "system"}, {"status", "error"}, {"message", why}, {"channel", subtopic_of(m.topic)}}});
        // The close carries the join_ref of the subscription, so it has to be sent before the
        // erase below.
        send(s, {sub.join_ref, nullptr, m.topic, "phx_close", json::object()});
        c.subs.erase(m.topic);
        return;
    }
    sub.caller = checked;
    send(s, reply(m, "ok", json::object()));
}

bool hub::client_may_broadcast(const std::string& subtopic, bool is_private, const auth::token_check& caller) {
    return is_private && may_join_private(subtopic, caller);
}

void hub::handle_broadcast(connection& c, sink& s, const message& m, context& ctx) {
    auto& sub = c.subs[m.topic];
    // This must come first: on false, sub no longer exists, and the client has already been told
    // why.
    if (!token_still_valid(c, s, sub, ctx)) return;
    if (!client_may_broadcast(subtopic_of(m.topic), sub.is_private, sub.caller))
        return refuse(c, s, m, "Unauthorized: only the server broadcasts on this topic");
    const json& p = m.payload;
    if (!p.contains("event") || !p["event"].is_string()) return refuse(c, s, m, "broadcast needs an event");
    // Static, so that the reference below can point to it without copying the client's payload
    // when there is one.
    static const json no_payload = json::object();
    const json& inner = p.contains("payload") ? p["payload"] : no_payload;
    const std::string event = p["event"].get<std::string>();
    record(ctx, subtopic_of(m.topic), sub.is_private, event, inner, caller_json(sub.caller));
    deliver_broadcast(m.topic, sub.is_private, event, inner, s.id(), ctx);
    if (sub.ack) send(s, reply(m, "ok", json::object()));
}

// Private and public subscribers of the same topic name are kept apart: the flag must match as
// well. The sender hears its own message only if it joined with self set. Callers without a socket
// of their own pass 0 as sender.
void hub::deliver_broadcast(const std::string& topic, bool is_private, const std::string& event, const json& payload,
                            std::uint64_t sender, context& ctx) {
    std::vector<std::shared_ptr<sink>> out;
    for (auto& [id, conn] : m_connections) {
        auto sub = conn.subs.find(topic);
        if (sub == conn.subs.end() || sub->second.is_private != is_private) continue;
        if (id == sender && !sub->second.self) continue;
        auto s = conn.link.lock();
        if (!s) continue;
        // May erase the subscription from conn.subs, which is fine here because the loop runs over
        // m_connections only.
        if (!token_still_valid(conn, *s, sub->second, ctx)) continue;
        out.push_back(std::move(s));
    }
    if (out.empty()) return;
    // Every recipient gets the same frame: one copy however many sockets.
    message msg{nullptr, nullptr, topic, "broadcast", {{"type", "broadcast"}, {"event", event}, {"payload", payload}}};
    auto text = std::make_shared<const std::string>(encode(msg));
    for (auto& s : out) s->send(text);
}

// Checks no permission, so it must not be reached with a client's own request. The origin is only
// noted as the role in the record; subscribers do not see it.
void hub::broadcast_from_server(const std::string& subtopic, bool is_private, const std::string& event,
                                const json& payload, context& ctx, const std::string& origin) {
    record(ctx, subtopic, is_private, event, payload, {{"role", origin}});
    deliver_broadcast("realtime:" + subtopic, is_private, event, payload, 0, ctx);
}

// Applies the same rule as a broadcast over a socket, and on false has neither recorded nor sent
// anything.
bool hub::broadcast_from_rest(const std::string& subtopic, bool is_private, const std::string& event,
                              const json& payload, const auth::token_check& caller, context& ctx) {
    if (!client_may_broadcast(subtopic, is_private, caller)) return false;
    record(ctx, subtopic, is_private, event, payload, caller_json(caller));
    deliver_broadcast("realtime:" + subtopic, is_private, event, payload, 0, ctx);
    return true;
}

void hub::announce_insert(const std::string& table, const json& record, const json& columns,
                          const std::string& owner_user_id, context& ctx) {
    std::vector<std::pair<std::shared_ptr<sink>, frame>> out;
    std::string commit = iso8601_ms(ctx.clock.now_ms());
    for (auto& [id, conn] : m_connections) {
        auto s = conn.link.lock();
        if (!s) continue;
        std::vector<std::string> topics;
        // The topics are copied first because token_still_valid may erase the current
        // subscription, which would break a loop running over conn.subs itself.
        for (auto& [topic, sub] : conn.subs) topics.push_back(topic);
        for (auto& topic : topics) {
            auto it = conn.subs.find(topic);
            if (it == conn.subs.end()) continue;
            auto& sub = it->second;
            // Row delivery follows the row's access rule: its owner only.
            if (sub.caller.status != auth::token_status::ok || sub.caller.who.user_id != owner_user_id) continue;
            // One message serves all matching bindings of a subscription: if bindings 4 and 7 both
            // match, the row is sent once with ids [4, 7].
            json ids = json::array();
            for (auto& b : sub.bindings) {
                if (b.table != table || (b.event != "*" && b.event != "INSERT")) continue;
                if (b.filter_text) {
                    // Reading a missing key of a const json object is undefined, so the column is
                    // tested first; a row without it does not match.
                    if (!record.contains(b.column)) continue;
                    const json& v = record[b.column];
                    // Filter values are text, so other types are compared in their JSON form: the
                    // number 42 matches "42" and true matches "true".
                    std::string text = v.is_string() ? v.get<std::string>() : v.dump();
                    if (text != b.value) continue;
                }
                ids.push_back(b.id);
            }
            if (ids.empty()) continue;
            // Tested last, so a subscription is closed over its token only when this row would
            // have been sent to it.
            if (!token_still_valid(conn, *s, sub, ctx)) continue;
            json data = {{"schema", "public"}, {"table", table},   {"commit_timestamp", commit}, {"type", "INSERT"},
                         {"columns", columns}, {"record", record}, {"errors", nullptr}};
            out.emplace_back(s, std::make_shared<const std::string>(encode(
                                    {nullptr, nullptr, topic, "postgres_changes", {{"ids", ids}, {"data", data}}})));
        }
    }
    for (auto& [s, text] : out) s->send(std::move(text));
}

// Lists what is stored without checking tokens or links, so an expired subscription still appears
// until some use of it closes it.
json hub::dump_subscriptions() const {
    json out = json::array();
    for (auto& [id, conn] : m_connections)
        for (auto& [topic, sub] : conn.subs) {
            json bindings = json::array();
            for (auto& b : sub.bindings) {
                json e = {{"id", b.id}, {"event", b.event}, {"schema", b.schema}, {"table", b.table}};
                if (b.filter_text) e["filter"] = *b.filter_text;
                bindings.push_back(e);
            }
            out.push_back({{"connection", id},
                           {"topic", subtopic_of(topic)},
                           {"private", sub.is_private},
                           {"self", sub.self},
                           {"ack", sub.ack},
                           {"caller", caller_json(sub.caller)},
                           {"postgres_changes", bindings}});
        }
    return out;
}

} // namespace zorvu::realtime
