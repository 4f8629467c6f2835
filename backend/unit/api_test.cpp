#include "db/schema.hpp"
#include "server/dispatch.hpp"
#include "server/server.hpp"
#include "test_context.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

using namespace zorvu;
using nlohmann::json;

namespace {

// The web service's handlers, called directly, for an account signed in on
// one desktop with a phone.
struct Api : ::testing::Test, unit::test_context {
  router routes = build_routes();
  unit::signed_in alice;
  std::string desktop_id, phone_id;

  void SetUp() override {
    cfg.anon_key = "sb_publishable_test";
    db::ensure_schema(database);
    alice = unit::sign_in(ctx, "alice@example.com");
    desktop_id = register_desktop("desk-install-0");
    phone_id = register_desktop("phone-install-0");
  }

  api_response call(bhttp::verb method, const std::string& target, const json& body, const std::string& token) {
    return dispatch(routes, unit::json_request(method, target, ctx, body, token), ctx);
  }
  std::string register_desktop(const std::string& installation) {
    auto r = call(bhttp::verb::post, "/api/devices/register-desktop",
                  {{"installation_id", installation},
                   {"name", "Desk"},
                   {"platform", "linux"},
                   {"device_fingerprint", "fp"},
                   {"transfer_public_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}},
                  alice.access_token);
    EXPECT_EQ(r.status, bhttp::status::ok) << r.body;
    return json::parse(r.body)["device"]["id"];
  }
  api_response post_transfer() {
    return call(bhttp::verb::post, "/api/transfers",
                {{"receiver_device_id", desktop_id}, {"sender_device_id", phone_id}, {"transfer_type", "text"},
                 {"encrypted_payload", "{}"}, {"file_size", 2}},
                alice.access_token);
  }

  // The SQLite virtual machine instructions that `work` runs: a measure of
  // its cost that does not depend on the machine.
  std::int64_t sql_steps(const std::function<void()>& work) {
    std::int64_t steps = 0;
    sqlite3_progress_handler(
        database.handle(), 1, [](void* n) {
          ++*static_cast<std::int64_t*>(n);
          return 0;
        }, &steps);
    work();
    sqlite3_progress_handler(database.handle(), 0, nullptr, nullptr);
    return steps;
  }
  // Rows written straight into the table, as many earlier inserts would have left them.
  void add_rows(const char* table, int count) {
    db::transaction tx(database);
    auto seq = database.prepare(std::string("SELECT COALESCE(MAX(seq), 0) FROM ") + table);
    seq.step();
    std::int64_t next = seq.integer(0) + 1;
    for (int i = 0; i < count; ++i, ++next) {
      if (std::string(table) == "transfers")
        database.prepare("INSERT INTO transfers(id, user_id, sender_device_id, receiver_device_id, transfer_type, file_size, content, "
                         "status, created_at, seq) VALUES(?1, ?2, ?3, ?4, 'text', 1, '{}', 'completed', ?5, ?6)")
            .bind(1, "filler-" + std::to_string(next)).bind(2, alice.user_id).bind(3, phone_id).bind(4, desktop_id)
            .bind(5, next).bind(6, next).run();
      else
        database.prepare("INSERT INTO devices(id, user_id, installation_id, name, type, platform, created_at, seq) "
                         "VALUES(?1, ?2, ?1, 'Old', 'desktop', 'linux', 1, ?3)")
            .bind(1, "filler-" + std::to_string(next)).bind(2, alice.user_id).bind(3, next).run();
    }
    tx.commit();
  }
};

}  // namespace

TEST_F(Api, AnInsertCostsTheSameWhateverTheTableHolds) {
  struct row {
    const char* table;
    std::function<void(Api&, int)> insert;
  };
  const row rows[] = {
      {"transfers", [](Api& t, int) { EXPECT_EQ(t.post_transfer().status, bhttp::status::created); }},
      {"devices", [](Api& t, int n) { t.register_desktop("new-install-" + std::to_string(n)); }},
  };
  for (auto& r : rows) {
    int n = 0;
    add_rows(r.table, 2'000);
    auto small = sql_steps([&] { r.insert(*this, n++); });
    add_rows(r.table, 20'000);
    auto large = sql_steps([&] { r.insert(*this, n++); });
    // A scan of the table would cost a few steps per row: tens of thousands more.
    EXPECT_LT(large, small + 100) << r.table << ": " << small << " steps at 2,000 rows, " << large << " at 22,000";
  }
}
