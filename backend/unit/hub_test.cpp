#include "auth/accounts.hpp"
#include "db/schema.hpp"
#include "realtime/hub.hpp"
#include "test_context.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace zorvu;
using nlohmann::json;

namespace {

// A connection that only records what the hub sends it.
struct recording_sink : realtime::sink {
  explicit recording_sink(std::uint64_t id) : m_id(id) {}
  void send(realtime::frame text) override {
    sent.push_back(json::parse(*text));
    frames.push_back(std::move(text));
  }
  void close(std::uint16_t code, std::string) override { closed_with = code; }
  std::uint64_t id() const override { return m_id; }
  std::vector<json> sent;
  std::vector<realtime::frame> frames;
  int closed_with = 0;
  std::uint64_t m_id;
};

struct Hub : ::testing::Test, unit::test_context {

  void SetUp() override {
    cfg.anon_key = "anon";
    db::ensure_schema(database);
  }

  // An access token of a new session of the user (made on first use).
  std::string token_for(const std::string& user) {
    if (!auth::find_user_by_id(ctx, user))
      database.prepare("INSERT INTO users(id, email, created_at) VALUES(?1, ?2, 0)").bind(1, user).bind(2, user + "@example.com").run();
    return auth::issue_session(ctx, *auth::find_user_by_id(ctx, user))["access_token"];
  }
  void end_sessions_of(const std::string& user) {
    database.prepare("UPDATE sessions SET revoked_at = 1 WHERE user_id = ?1").bind(1, user).run();
  }
  json broadcast(recording_sink& s, const std::string& topic, const json& payload) {
    frame(s, {nullptr, "2", "realtime:" + topic, "broadcast", {{"type", "broadcast"}, {"event", "pulse"}, {"payload", payload}}});
    return s.sent.empty() ? json() : s.sent.back();
  }
  std::shared_ptr<recording_sink> connect(std::uint64_t id) {
    auto s = std::make_shared<recording_sink>(id);
    hub.attach(s);
    return s;
  }
  void frame(recording_sink& s, const json& msg) { hub.on_frame(s, msg.dump(), false, ctx); }
  json join(recording_sink& s, const std::string& topic, const json& config, const std::string& token) {
    frame(s, {"1", "1", "realtime:" + topic, "phx_join", {{"config", config}, {"access_token", token}}});
    return s.sent.back();
  }
};

}  // namespace

TEST_F(Hub, JoinEchoesEachRowBindingWithAnId) {
  auto s = connect(1);
  json cfg = {{"postgres_changes", {{{"event", "INSERT"}, {"schema", "public"}, {"table", "transfers"}, {"filter", "receiver_device_id=eq.d1"}}}}};
  auto reply = join(*s, "transfers_rx_d1", cfg, token_for("u1"));
  ASSERT_EQ(reply[3], "phx_reply");
  EXPECT_EQ(reply[4]["status"], "ok");
  auto echoed = reply[4]["response"]["postgres_changes"][0];
  EXPECT_EQ(echoed["filter"], "receiver_device_id=eq.d1");
  EXPECT_EQ(echoed["table"], "transfers");
  EXPECT_TRUE(echoed["id"].is_number_integer());
}

TEST_F(Hub, BroadcastsFollowTheSelfRuleAndStayInsideTheirTopic) {
  auto a = connect(1), b = connect(2), c = connect(3);
  join(*a, "room", {{"broadcast", {{"self", false}}}}, "anon");
  join(*b, "room", {{"broadcast", {{"self", true}}}}, "anon");
  join(*c, "other", json::object(), "anon");
  a->sent.clear(), b->sent.clear(), c->sent.clear();
  frame(*a, {nullptr, "2", "realtime:room", "broadcast", {{"type", "broadcast"}, {"event", "pulse"}, {"payload", {{"n", 1}}}}});
  EXPECT_TRUE(a->sent.empty());
  ASSERT_EQ(b->sent.size(), 1u);
  EXPECT_EQ(b->sent[0][4]["payload"]["n"], 1);
  frame(*b, {nullptr, "3", "realtime:room", "broadcast", {{"type", "broadcast"}, {"event", "pulse"}, {"payload", {{"n", 2}}}}});
  EXPECT_EQ(a->sent.size(), 1u);
  EXPECT_EQ(b->sent.size(), 2u);  // its own message comes back
  EXPECT_TRUE(c->sent.empty());
}

TEST_F(Hub, ABroadcastIsEncodedOnceForAllItsRecipients) {
  std::vector<std::shared_ptr<recording_sink>> listeners;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    listeners.push_back(connect(id));
    join(*listeners.back(), "room", json::object(), "anon");
    listeners.back()->frames.clear();
  }
  hub.broadcast_from_server("room", false, "pulse", {{"blob", std::string(1000, 'x')}}, ctx);
  for (auto& l : listeners) ASSERT_EQ(l->frames.size(), 1u);
  EXPECT_EQ(listeners[0]->frames[0], listeners[1]->frames[0]);
  EXPECT_EQ(listeners[0]->frames[0], listeners[2]->frames[0]);
}

TEST_F(Hub, PrivateAccountTopicsAdmitOnlyTheirUser) {
  auto s = connect(1);
  EXPECT_EQ(join(*s, "account_presence:u1", {{"private", true}}, token_for("u1"))[4]["status"], "ok");
  EXPECT_EQ(join(*s, "account_presence:u2", {{"private", true}}, token_for("u1"))[4]["status"], "error");
  EXPECT_EQ(join(*s, "account_presence:u1", {{"private", true}}, "anon")[4]["status"], "error");
  EXPECT_EQ(join(*s, "something:else", {{"private", true}}, token_for("u1"))[4]["status"], "error");
}

TEST_F(Hub, RowInsertsGoOnlyToTheOwnersMatchingBindings) {
  auto owner = connect(1), other_device = connect(2), stranger = connect(3), anon = connect(4);
  auto binding = [](const std::string& device) {
    return json{{"postgres_changes", {{{"event", "INSERT"}, {"schema", "public"}, {"table", "transfers"}, {"filter", "receiver_device_id=eq." + device}}}}};
  };
  join(*owner, "rx_d1", binding("d1"), token_for("u1"));
  join(*other_device, "rx_d2", binding("d2"), token_for("u1"));
  join(*stranger, "rx_d1", binding("d1"), token_for("u2"));
  join(*anon, "rx_d1", binding("d1"), "anon");
  for (auto* s : {owner.get(), other_device.get(), stranger.get(), anon.get()}) s->sent.clear();
  hub.announce_insert("transfers", {{"id", "t1"}, {"receiver_device_id", "d1"}}, json::array(), "u1", ctx);
  ASSERT_EQ(owner->sent.size(), 1u);
  EXPECT_EQ(owner->sent[0][3], "postgres_changes");
  EXPECT_EQ(owner->sent[0][4]["data"]["record"]["id"], "t1");
  EXPECT_TRUE(other_device->sent.empty());
  EXPECT_TRUE(stranger->sent.empty());
  EXPECT_TRUE(anon->sent.empty());
}

TEST_F(Hub, ExpiredTokensCloseTheChannelOnTheNextDelivery) {
  auto s = connect(1);
  join(*s, "account_presence:u1", {{"private", true}, {"broadcast", {{"self", true}}}}, token_for("u1"));
  s->sent.clear();
  clk.advance_ms((auth::access_token_lifetime_s + 1) * 1000);
  hub.broadcast_from_server("account_presence:u1", true, "pulse", json::object(), ctx);
  ASSERT_EQ(s->sent.size(), 2u);
  EXPECT_EQ(s->sent[0][3], "system");
  EXPECT_EQ(s->sent[1][3], "phx_close");
}

TEST_F(Hub, TooDeepMessagesAreRefusedOnTheirChannelAndTheSocketStays) {
  auto s = connect(1), other = connect(2);
  join(*other, "room", json::object(), "anon");
  std::string deep = std::string(70'000, '[') + std::string(70'000, ']');
  hub.on_frame(*s, R"(["1","1","realtime:room","phx_join",{"config":)" + deep + "}]", false, ctx);
  ASSERT_EQ(s->sent.size(), 1u);
  EXPECT_EQ(s->sent[0][1], "1");
  EXPECT_EQ(s->sent[0][4]["status"], "error");
  EXPECT_EQ(s->closed_with, 0);

  join(*s, "room", json::object(), "anon");
  other->sent.clear();
  hub.on_frame(*s, R"(["1","2","realtime:room","broadcast",{"type":"broadcast","event":"e","payload":)" + deep + "}]", false, ctx);
  EXPECT_EQ(s->sent.back()[1], "2");
  EXPECT_EQ(s->sent.back()[4]["status"], "error");
  EXPECT_TRUE(other->sent.empty());
  EXPECT_EQ(s->closed_with, 0);
}

TEST_F(Hub, GarbageClosesTheSocket) {
  auto s = connect(1);
  hub.on_frame(*s, "{not json", false, ctx);
  EXPECT_EQ(s->closed_with, 1007);
  auto b = connect(2);
  hub.on_frame(*b, std::string("\x09\x00", 2), true, ctx);
  EXPECT_EQ(b->closed_with, 1003);
}

TEST_F(Hub, PairingTopicsHearOnlyTheServer) {
  auto desktop = connect(1), onlooker = connect(2);
  join(*desktop, "pair:c1", {{"broadcast", {{"self", true}}}}, "anon");
  join(*onlooker, "pair:c1", {{"broadcast", {{"self", true}}}}, token_for("u1"));
  desktop->sent.clear(), onlooker->sent.clear();
  auto refused = broadcast(*onlooker, "pair:c1", {{"e", "ready"}});
  EXPECT_EQ(refused[3], "phx_reply");
  EXPECT_EQ(refused[4]["status"], "error");
  EXPECT_TRUE(desktop->sent.empty());
  EXPECT_FALSE(hub.broadcast_from_rest("pair:c1", false, "pairing", {{"e", "ready"}}, auth::check_access_token("anon", ctx), ctx));
  EXPECT_TRUE(desktop->sent.empty());
  EXPECT_TRUE(rec.broadcasts().empty());
  hub.broadcast_from_server("pair:c1", false, "pairing", {{"e", "paired"}}, ctx);
  ASSERT_EQ(desktop->sent.size(), 1u);
  EXPECT_EQ(desktop->sent[0][4]["payload"]["e"], "paired");
  // Other public topics still relay what clients send.
  join(*desktop, "room", {{"broadcast", {{"self", true}}}}, "anon");
  broadcast(*desktop, "room", {{"n", 1}});
  EXPECT_EQ(desktop->sent.back()[3], "broadcast");
}

TEST_F(Hub, ChannelsFollowTheSessionOfTheirToken) {
  auto s = connect(1);
  auto token = token_for("u1");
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
  EXPECT_EQ(events, (std::vector<std::string>{"system", "phx_close", "system", "phx_close"}));
  EXPECT_EQ(s->sent[0][4]["message"], "Session has ended");
  // Neither a new join nor a token update takes the ended token.
  EXPECT_EQ(join(*s, "rx", rx, token)[4]["status"], "error");
  join(*s, "room", json::object(), "anon");
  frame(*s, {"1", "3", "realtime:room", "access_token", {{"access_token", token}}});
  EXPECT_EQ(s->sent.back()[3], "phx_close");
  EXPECT_EQ(join(*s, "account_presence:u1", {{"private", true}}, token_for("u1"))[4]["status"], "ok");
}
