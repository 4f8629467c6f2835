#include "auth/identity.hpp"
#include "crypto/jwt.hpp"
#include "db/schema.hpp"
#include "server/dispatch.hpp"
#include "server/server.hpp"
#include "test_context.hpp"

#include <gtest/gtest.h>

using namespace zorvu;
using nlohmann::json;

namespace {

struct Auth : ::testing::Test, unit::test_context {
  router routes = build_routes();

  void SetUp() override {
    cfg.anon_key = "sb_publishable_test";
    db::ensure_schema(database);
  }

  api_response call(bhttp::verb method, const std::string& target, const json& body = json::object(), const std::string& token = {},
                    const std::string& peer = "127.0.0.1") {
    return dispatch(routes, unit::json_request(method, target, ctx, body, token, peer), ctx);
  }
};

}  // namespace

TEST_F(Auth, TokensLiveOnlyAsLongAsTheirSession) {
  auto live = unit::sign_in(ctx, "live@example.com");
  auto ended = unit::sign_in(ctx, "ended@example.com");
  auto deleted = unit::sign_in(ctx, "deleted@example.com");
  ASSERT_EQ(call(bhttp::verb::post, "/auth/v1/logout", json::object(), ended.access_token).status, bhttp::status::no_content);
  database.prepare("DELETE FROM sessions WHERE id = ?1").bind(1, deleted.session_id).run();
  auto no_session = crypto::jwt_sign_hs256(
      {{"sub", live.user_id}, {"role", "authenticated"}, {"aud", "authenticated"}, {"exp", clk.now_s() + 60}}, keys.jwt_secret);
  struct row {
    std::string token;
    auth::token_status status;
  };
  const row rows[] = {
      {live.access_token, auth::token_status::ok},
      {ended.access_token, auth::token_status::ended},
      {deleted.access_token, auth::token_status::ended},
      {no_session, auth::token_status::ended},
  };
  for (auto& r : rows) EXPECT_EQ(auth::check_access_token(r.token, ctx).status, r.status) << r.token;
}

TEST_F(Auth, AnEndedSessionsTokenIsRefusedOnEverySurface) {
  auto ended = unit::sign_in(ctx, "ended@example.com");
  auto live = unit::sign_in(ctx, "live@example.com");
  ASSERT_EQ(call(bhttp::verb::post, "/auth/v1/logout", json::object(), ended.access_token).status, bhttp::status::no_content);
  struct row {
    bhttp::verb method;
    const char* target;
    json body;
    bhttp::status refused;
  };
  const row rows[] = {
      {bhttp::verb::get, "/auth/v1/user", json::object(), bhttp::status::forbidden},
      {bhttp::verb::get, "/api/devices", json::object(), bhttp::status::unauthorized},
      {bhttp::verb::get, "/rest/v1/devices?select=id", json::object(), bhttp::status::unauthorized},
      {bhttp::verb::patch, "/rest/v1/devices?id=eq.00000000-0000-4000-8000-000000000000", {{"last_seen", "2024-05-01T10:00:00Z"}},
       bhttp::status::unauthorized},
      {bhttp::verb::post, "/realtime/v1/api/broadcast", {{"messages", {{{"topic", "room"}, {"event", "e"}, {"payload", json::object()}}}}},
       bhttp::status::unauthorized},
  };
  for (auto& r : rows) {
    EXPECT_EQ(call(r.method, r.target, r.body, ended.access_token).status, r.refused) << r.target;
    EXPECT_LT(int(call(r.method, r.target, r.body, live.access_token).status), 300) << r.target;
  }
}
