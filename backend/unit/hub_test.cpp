#include "crypto/jwt.hpp"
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

  void SetUp() override { cfg.anon_key = "anon"; }

  std::string token_for(const std::string& user) {
    return crypto::jwt_sign_hs256({{"sub", user}, {"role", "authenticated"}, {"aud", "authenticated"}, {"exp", clk.now_s() + 60}},
                                  keys.jwt_secret);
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
  clk.advance_ms(61'000);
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
