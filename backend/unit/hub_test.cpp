/*
 * Drives the realtime hub through fake sockets and checks what each one is sent and with which
 * code it is closed. A test connects recording sinks, joins them to topics with a token, then
 * plays the client through on_frame or the server through the hub's own calls. Messages are arrays
 * of join ref, ref, topic, event and payload, so index 3 is the event and index 4 the payload.
 * Sinks gather everything since connecting, so tests clear them after joining and before counting.
 */
#include "auth/accounts.hpp"
#include "db/schema.hpp"
#include "realtime/hub.hpp"
#include "test_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace zorvu;
using nlohmann::json;

namespace {

// A connection that only records what the hub sends it.
struct recording_sink : realtime::sink {
    explicit recording_sink(std::uint64_t id) : m_id(id) {}
    void send(realtime::frame text) override {
        // Parsing comes first because the next line moves the frame away. Both forms are kept: the
        // parsed one for reading fields, the raw one for its size and for seeing whether sinks
        // share it.
        sent.push_back(json::parse(*text));
        frames.push_back(std::move(text));
    }
    // Nothing is torn down here, so a closed sink could still be sent to, which lets a test prove
    // that it is not.
    void close(std::uint16_t code, std::string) override { closed_with = code; }
    std::uint64_t id() const override { return m_id; }
    std::vector<json> sent;
    std::vector<realtime::frame> frames;
    int closed_with = 0;
    std::uint64_t m_id;
};

struct hub_test : ::testing::Test, unit::test_context {

    void SetUp() override {
        // Makes the literal "anon" the token that joins use when no user should stand behind them.
        // The schema must exist before token_for writes to users.
        cfg.anon_key = "anon";
        db::ensure_schema(database);
    }

    // An access token of a new session of the user (made on first use).
    std::string token_for(const std::string& user) {
        // A known user is not inserted again, so a second call for the same id adds a session and
        // no duplicate row.
        if (!auth::find_user_by_id(ctx, user))
            database.prepare("INSERT INTO users(id, email, created_at) VALUES(?1, ?2, 0)")
                .bind(1, user)
                .bind(2, user + "@example.com")
                .run();
        return auth::issue_session(ctx, *auth::find_user_by_id(ctx, user))["access_token"];
    }
    // Writes the revocation straight into the table. The hub gets no call about it, so a channel
    // finds out only when its session is next looked at.
    void end_sessions_of(const std::string& user) {
        database.prepare("UPDATE sessions SET revoked_at = 1 WHERE user_id = ?1").bind(1, user).run();
    }
    // Returns the newest message the sink holds, or a null json if there is none. It may be older
    // than this call: after a join, a silent hub would leave the join's "ok" reply there, so
    // callers check the status for "error".
    json broadcast(recording_sink& s, const std::string& topic, const json& payload) {
        frame(s, {nullptr,
                  "2",
                  "realtime:" + topic,
                  "broadcast",
                  {{"type", "broadcast"}, {"event", "pulse"}, {"payload", payload}}});
        return s.sent.empty() ? json() : s.sent.back();
    }
    // Takes a place for the peer, then attaches under the same peer, so the place can later be
    // given back to the right count. reserve_socket yields a refusal when full and nothing when it
    // grants the place, hence EXPECT_FALSE.
    std::shared_ptr<recording_sink> connect(std::uint64_t id, const std::string& peer = "127.0.0.1") {
        auto s = std::make_shared<recording_sink>(id);
        EXPECT_FALSE(hub.reserve_socket(peer));
        hub.attach(s, peer);
        return s;
    }
    // The false marks a text frame. Since dump() can only write well-formed JSON, tests of broken
    // or very deep text call on_frame themselves.
    void frame(recording_sink& s, const json& msg) { hub.on_frame(s, msg.dump(), false, ctx); }
    // The sink must hold a message afterwards, as back() on an empty vector is undefined. A join
    // expected to close the socket unanswered goes through frame() instead.
    json join(recording_sink& s, const std::string& topic, const json& config, const std::string& token) {
        frame(s, {"1", "1", "realtime:" + topic, "phx_join", {{"config", config}, {"access_token", token}}});
        return s.sent.back();
    }
};

} // namespace

TEST_F(hub_test, join_echoes_each_row_binding_with_an_id) {
    auto s = connect(1);
    json cfg = {{"postgres_changes",
                 {{{"event", "INSERT"},
                   {"schema", "public"},
                   {"table", "transfers"},
                   {"filter", "receiver_device_id=eq.d1"}}}}};
    auto reply = join(*s, "transfers_rx_d1", cfg, token_for("u1"));
    ASSERT_EQ(reply[3], "phx_reply");
    EXPECT_EQ(reply[4]["status"], "ok");
    auto echoed = reply[4]["response"]["postgres_changes"][0];
    EXPECT_EQ(echoed["filter"], "receiver_device_id=eq.d1");
    EXPECT_EQ(echoed["table"], "transfers");
    // The client names no id in its binding, so this one has to come from the hub.
    EXPECT_TRUE(echoed["id"].is_number_integer());
}

TEST_F(hub_test, broadcasts_follow_the_self_rule_and_stay_inside_their_topic) {
    auto a = connect(1), b = connect(2), c = connect(3);
    const std::string room = "account_presence:u1";
    // Same user, same topic, opposite self settings: a must not hear itself and b must. The third
    // socket sits on another user's topic and should hear neither message.
    join(*a, room, {{"private", true}, {"broadcast", {{"self", false}}}}, token_for("u1"));
    join(*b, room, {{"private", true}, {"broadcast", {{"self", true}}}}, token_for("u1"));
    join(*c, "account_presence:u2", {{"private", true}}, token_for("u2"));
    a->sent.clear(), b->sent.clear(), c->sent.clear();
    frame(*a, {nullptr,
               "2",
               "realtime:" + room,
               "broadcast",
               {{"type", "broadcast"}, {"event", "pulse"}, {"payload", {{"n", 1}}}}});
    EXPECT_TRUE(a->sent.empty());
    ASSERT_EQ(b->sent.size(), 1u);
    EXPECT_EQ(b->sent[0][4]["payload"]["n"], 1);
    frame(*b, {nullptr,
               "3",
               "realtime:" + room,
               "broadcast",
               {{"type", "broadcast"}, {"event", "pulse"}, {"payload", {{"n", 2}}}}});
    // This is a's first message, since its own broadcast was withheld, while b now holds two: the
    // one from a and its own.
    EXPECT_EQ(a->sent.size(), 1u);
    EXPECT_EQ(b->sent.size(), 2u); // its own message comes back
    EXPECT_TRUE(c->sent.empty());
}

TEST_F(hub_test, a_broadcast_is_encoded_once_for_all_its_recipients) {
    std::vector<std::shared_ptr<recording_sink>> listeners;
    for (std::uint64_t id = 1; id <= 3; ++id) {
        listeners.push_back(connect(id));
        join(*listeners.back(), "room", json::object(), "anon");
        listeners.back()->frames.clear();
    }
    hub.broadcast_from_server("room", false, "pulse", {{"blob", std::string(1000, 'x')}}, ctx);
    for (auto& l : listeners) ASSERT_EQ(l->frames.size(), 1u);
    // Compares the frame handles, not the text behind them, so equal but separately encoded copies
    // would not pass.
    EXPECT_EQ(listeners[0]->frames[0], listeners[1]->frames[0]);
    EXPECT_EQ(listeners[0]->frames[0], listeners[2]->frames[0]);
}

TEST_F(hub_test, private_account_topics_admit_only_their_user) {
    auto s = connect(1);
    // The four joins change one thing at a time: the user's own topic passes, then another user's
    // topic, a token without a user and a private topic of an unknown form are each refused.
    EXPECT_EQ(join(*s, "account_presence:u1", {{"private", true}}, token_for("u1"))[4]["status"], "ok");
    EXPECT_EQ(join(*s, "account_presence:u2", {{"private", true}}, token_for("u1"))[4]["status"], "error");
    EXPECT_EQ(join(*s, "account_presence:u1", {{"private", true}}, "anon")[4]["status"], "error");
    EXPECT_EQ(join(*s, "something:else", {{"private", true}}, token_for("u1"))[4]["status"], "error");
}

TEST_F(hub_test, row_inserts_go_only_to_the_owners_matching_bindings) {
    auto owner = connect(1), other_device = connect(2), stranger = connect(3), anon = connect(4);
    auto binding = [](const std::string& device) {
        return json{{"postgres_changes",
                     {{{"event", "INSERT"},
                       {"schema", "public"},
                       {"table", "transfers"},
                       {"filter", "receiver_device_id=eq." + device}}}}};
    };
    // Each of the other three sinks misses on one point: other_device on the filter value,
    // stranger on the user, anon on having no user. The stranger shares the owner's topic and
    // filter, so neither of those can be what grants a row.
    join(*owner, "rx_d1", binding("d1"), token_for("u1"));
    join(*other_device, "rx_d2", binding("d2"), token_for("u1"));
    join(*stranger, "rx_d1", binding("d1"), token_for("u2"));
    join(*anon, "rx_d1", binding("d1"), "anon");
    for (auto* s : {owner.get(), other_device.get(), stranger.get(), anon.get()}) s->sent.clear();
    // The row belongs to u1 and carries receiver_device_id d1, which is what the filter
    // "receiver_device_id=eq.d1" is held against.
    hub.announce_insert("transfers", {{"id", "t1"}, {"receiver_device_id", "d1"}}, json::array(), "u1", ctx);
    ASSERT_EQ(owner->sent.size(), 1u);
    EXPECT_EQ(owner->sent[0][3], "postgres_changes");
    EXPECT_EQ(owner->sent[0][4]["data"]["record"]["id"], "t1");
    EXPECT_TRUE(other_device->sent.empty());
    EXPECT_TRUE(stranger->sent.empty());
    EXPECT_TRUE(anon->sent.empty());
}

TEST_F(hub_test, expired_tokens_close_the_channel_on_the_next_delivery) {
    auto s = connect(1);
    join(*s, "account_presence:u1", {{"private", true}, {"broadcast", {{"self", true}}}}, token_for("u1"));
    s->sent.clear();
    // The lifetime is in seconds and the clock in milliseconds; the extra second puts the time
    // past the expiry and not right on it.
    clk.advance_ms((auth::k_access_token_lifetime_s + 1) * 1000);
    hub.broadcast_from_server("account_presence:u1", true, "pulse", json::object(), ctx);
    // Exactly two messages, so the pulse that set off the check was not delivered itself.
    ASSERT_EQ(s->sent.size(), 2u);
    EXPECT_EQ(s->sent[0][3], "system");
    EXPECT_EQ(s->sent[1][3], "phx_close");
}

TEST_F(hub_test, too_deep_messages_are_refused_on_their_channel_and_the_socket_stays) {
    auto s = connect(1), other = connect(2);
    join(*other, "room", json::object(), "anon");
    std::string deep = std::string(70'000, '[') + std::string(70'000, ']');
    // The text is spliced by hand, because frame() would first need the 70,000 levels as a json
    // value.
    hub.on_frame(*s, R"(["1","1","realtime:room","phx_join",{"config":)" + deep + "}]", false, ctx);
    ASSERT_EQ(s->sent.size(), 1u);
    EXPECT_EQ(s->sent[0][1], "1");
    EXPECT_EQ(s->sent[0][4]["status"], "error");
    EXPECT_EQ(s->closed_with, 0);

    join(*s, "room", json::object(), "anon");
    other->sent.clear();
    hub.on_frame(*s, R"(["1","2","realtime:room","broadcast",{"type":"broadcast","event":"e","payload":)" + deep + "}]",
                 false, ctx);
    // The reply carries ref "2" of the refused broadcast, so the client can tell which message
    // failed even though its payload was never accepted.
    EXPECT_EQ(s->sent.back()[1], "2");
    EXPECT_EQ(s->sent.back()[4]["status"], "error");
    EXPECT_TRUE(other->sent.empty());
    EXPECT_EQ(s->closed_with, 0);
}

TEST_F(hub_test, garbage_closes_the_socket) {
    auto s = connect(1);
    hub.on_frame(*s, "{not json", false, ctx);
    // 1007 is the WebSocket code for data that doesn't fit its message type, and 1003 below the
    // one for a kind of data that is not accepted.
    EXPECT_EQ(s->closed_with, 1007);
    auto b = connect(2);
    // The explicit length keeps the zero byte, at which a plain C string would end. A second
    // socket is used since the first is already closed.
    hub.on_frame(*b, std::string("\x09\x00", 2), true, ctx);
    EXPECT_EQ(b->closed_with, 1003);
}

TEST_F(hub_test, topics_other_than_the_account_channel_hear_only_the_server) {
    auto desktop = connect(1), onlooker = connect(2);
    join(*desktop, "pair:c1", {{"broadcast", {{"self", true}}}}, "anon");
    join(*onlooker, "pair:c1", {{"broadcast", {{"self", true}}}}, token_for("u1"));
    desktop->sent.clear(), onlooker->sent.clear();
    auto refused = broadcast(*onlooker, "pair:c1", {{"e", "ready"}});
    EXPECT_EQ(refused[3], "phx_reply");
    EXPECT_EQ(refused[4]["status"], "error");
    EXPECT_TRUE(desktop->sent.empty());
    // The REST route must refuse as the socket route does. A false return alone would not prove
    // that nothing went out, so the sink and the recorder's list are checked too.
    EXPECT_FALSE(hub.broadcast_from_rest("pair:c1", false, "pairing", {{"e", "ready"}},
                                         auth::check_access_token("anon", ctx), ctx));
    EXPECT_TRUE(desktop->sent.empty());
    EXPECT_EQ(rec.broadcasts(), "[]");
    hub.broadcast_from_server("pair:c1", false, "pairing", {{"e", "paired"}}, ctx);
    ASSERT_EQ(desktop->sent.size(), 1u);
    EXPECT_EQ(desktop->sent[0][4]["payload"]["e"], "paired");
    // An inbox and any other public topic take no client's broadcast, not
    // even from the account they belong to.
    for (const char* topic : {"transfers_rx_d1", "room"}) {
        join(*desktop, topic, {{"broadcast", {{"self", true}}}}, token_for("u1"));
        EXPECT_EQ(broadcast(*desktop, topic, {{"n", 1}})[4]["status"], "error") << topic;
        EXPECT_FALSE(hub.broadcast_from_rest(topic, false, "pulse", json::object(),
                                             auth::check_access_token(token_for("u1"), ctx), ctx));
    }
    // The one client broadcast accepted here: a private account topic, sent by its own user. It
    // returns true although no socket has joined that topic in this test.
    EXPECT_TRUE(hub.broadcast_from_rest("account_presence:u1", true, "pulse", json::object(),
                                        auth::check_access_token(token_for("u1"), ctx), ctx));
}

TEST_F(hub_test, sockets_are_bounded_per_peer_and_in_all_and_their_places_come_back) {
    std::uint64_t id = 100;
    std::vector<std::shared_ptr<recording_sink>> a;
    for (int i = 0; i < 128; ++i) a.push_back(connect(++id, "127.0.0.1"));
    auto refusal = hub.reserve_socket("127.0.0.1");
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("128"), std::string::npos);
    // Reserved but never attached, these count as well. The peer goes from 127 to 126 by the
    // release and to 128 by the two after it; with the first peer's 128 that makes 256.
    for (int i = 0; i < 127; ++i) ASSERT_FALSE(hub.reserve_socket("127.0.0.2")); // handshakes under way
    hub.release_socket("127.0.0.2");                                             // one failed
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(hub.reserve_socket("127.0.0.2"));
    // This peer holds no place yet, so only the total can refuse it.
    ASSERT_TRUE(hub.reserve_socket("127.0.0.3")); // 256 in all
    // Leaves 255 taken, and the reservation below fills the total again.
    hub.detach(a[0]->id());
    EXPECT_FALSE(hub.reserve_socket("127.0.0.3"));
    hub.close_all();
    EXPECT_EQ(a[1]->closed_with, 1001);
    // The attached sockets' places come back; the 129 reserved of .2 and .3 stay taken.
    for (int i = 0; i < 127; ++i) ASSERT_FALSE(hub.reserve_socket("127.0.0.1")) << i;
    EXPECT_TRUE(hub.reserve_socket("127.0.0.4"));
}

TEST_F(hub_test, joins_are_bounded_in_topics_bindings_and_bytes_and_nothing_refused_is_echoed) {
    auto s = connect(1);
    auto bindings = [](std::size_t n) {
        json out = json::array();
        for (std::size_t i = 0; i < n; ++i)
            out.push_back({{"event", "INSERT"},
                           {"schema", "public"},
                           {"table", "transfers"},
                           {"filter", "receiver_device_id=eq.d" + std::to_string(i)}});
        return out;
    };
    // Ten bindings are the most one join may carry; eleven are refused below.
    EXPECT_EQ(join(*s, "rx", {{"postgres_changes", bindings(10)}}, "anon")[4]["response"]["postgres_changes"].size(),
              10u);
    // One config breaks the count, the other the size: its padding alone is 16 KiB, so the rest
    // takes it over. The short reply shows that the config isn't sent back.
    const json refused[] = {
        {{"postgres_changes", bindings(11)}},
        {{"postgres_changes", bindings(1)}, {"padding", std::string(16 * 1024, 'x')}},
    };
    for (auto& cfg : refused) {
        auto reply = join(*s, "rx2", cfg, "anon");
        EXPECT_EQ(reply[4]["status"], "error");
        EXPECT_LT(s->frames.back()->size(), 300u) << *s->frames.back();
    }
    // With "rx" already joined, t1 to t31 bring the socket to 32 topics, so t32 is one too many.
    // The refused "rx2" joins must not have used up a place.
    for (int i = 1; i < 32; ++i)
        EXPECT_EQ(join(*s, "t" + std::to_string(i), json::object(), "anon")[4]["status"], "ok") << i;
    EXPECT_EQ(join(*s, "t32", json::object(), "anon")[4]["status"], "error");
    EXPECT_EQ(join(*s, "rx", json::object(), "anon")[4]["status"], "ok"); // joined already: replaced
    // A ref, topic or event too long to echo closes the socket.
    auto t = connect(2);
    frame(*t, {std::string(65, '1'), "1", "realtime:room", "phx_join", json::object()});
    EXPECT_EQ(t->closed_with, 1008);
    EXPECT_TRUE(t->sent.empty());
}

TEST_F(hub_test, a_client_that_keeps_on_being_refused_is_closed) {
    auto s = connect(1);
    // Refs 0 to 19 are each answered with a refusal. The 21st attempt, ref 20, gets the close code
    // in place of a reply.
    for (int i = 0; i < 20; ++i)
        frame(*s, {nullptr, std::to_string(i), "realtime:never-joined", "broadcast", {{"event", "e"}}});
    EXPECT_EQ(s->sent.size(), 20u);
    EXPECT_EQ(s->closed_with, 0);
    frame(*s, {nullptr, "20", "realtime:never-joined", "broadcast", {{"event", "e"}}});
    EXPECT_EQ(s->closed_with, 1008);
    EXPECT_EQ(s->sent.size(), 20u);
    frame(*s, {nullptr, "21", "phoenix", "heartbeat", json::object()});
    EXPECT_EQ(s->sent.size(), 20u); // nothing more is read
}

TEST(recorder, keeps_the_newest_within_its_bytes) {
    recorder rec;
    const std::string blob(900 * 1024, 'x');
    // 40 entries of 900 KiB each are far more than fits, so the oldest must go. The 2 allowed on
    // top of the limit are the brackets around the list.
    for (int i = 0; i < 40; ++i) rec.broadcast({{"i", i}, {"payload", blob}});
    auto text = rec.broadcasts();
    EXPECT_LE(text.size(), recorder::k_max_bytes + 2);
    EXPECT_NE(text.find("{\"i\":39,"), std::string::npos);
    EXPECT_EQ(text.find("{\"i\":35,"), std::string::npos);
    for (int i = 0; i < 3000; ++i) rec.request({{"path", "/x"}});
    auto requests = rec.requests();
    // Each request is a flat object, so counting opening braces counts the entries.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), '{'), std::ptrdiff_t(recorder::k_max_entries));
}

TEST_F(hub_test, channels_follow_the_session_of_their_token) {
    auto s = connect(1);
    // Both channels share this token and thus one session, so revoking that session must end the
    // two of them.
    auto token = token_for("u1");
    // Without a filter the binding takes any inserted row of the table, so the row below would be
    // delivered if the session still stood.
    auto rx = json{{"postgres_changes", {{{"event", "INSERT"}, {"schema", "public"}, {"table", "transfers"}}}}};
    join(*s, "account_presence:u1", {{"private", true}}, token);
    join(*s, "rx", rx, token);
    end_sessions_of("u1");
    s->sent.clear();
    // Deliveries stop and the channels close.
    hub.announce_insert("transfers", {{"id", "t1"}}, json::array(), "u1", ctx);
    hub.broadcast_from_server("account_presence:u1", true, "pulse", json::object(), ctx);
    std::vector<std::string> events;
    for (auto& m : s->sent) events.push_back(m[3]);
    // One pair per channel: the insert closes "rx", the broadcast closes the account topic.
    // Neither the row nor the pulse appears.
    EXPECT_EQ(events, (std::vector<std::string>{"system", "phx_close", "system", "phx_close"}));
    EXPECT_EQ(s->sent[0][4]["message"], "Session has ended");
    // Neither a new join nor a token update takes the ended token.
    EXPECT_EQ(join(*s, "rx", rx, token)[4]["status"], "error");
    join(*s, "room", json::object(), "anon");
    // The room was joined without a user, and handing it the ended token closes that channel too.
    frame(*s, {"1", "3", "realtime:room", "access_token", {{"access_token", token}}});
    EXPECT_EQ(s->sent.back()[3], "phx_close");
    // token_for issues a new session for the same user, and the socket, still open, can join with
    // it.
    EXPECT_EQ(join(*s, "account_presence:u1", {{"private", true}}, token_for("u1"))[4]["status"], "ok");
}
