#include "db/schema.hpp"
#include "db/sweep.hpp"
#include "server/dispatch.hpp"
#include "server/server.hpp"
#include "test_context.hpp"
#include "web/common.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

using namespace zorvu;
using nlohmann::json;

namespace {

// The web service's handlers, called directly, for an account signed in on
// one desktop with a phone.
struct api_test : ::testing::Test, unit::test_context {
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
    std::string web_code() { return web::mint_desktop_code(ctx, alice.user_id); }
    api_response post_transfer() {
        return call(bhttp::verb::post, "/api/transfers",
                    {{"receiver_device_id", desktop_id},
                     {"sender_device_id", phone_id},
                     {"transfer_type", "text"},
                     {"encrypted_payload", "{}"},
                     {"file_size", 2}},
                    alice.access_token);
    }

    // The SQLite virtual machine instructions that `work` runs: a measure of
    // its cost that does not depend on the machine.
    std::int64_t sql_steps(const std::function<void()>& work) {
        std::int64_t steps = 0;
        sqlite3_progress_handler(
            database.handle(), 1,
            [](void* n) {
                ++*static_cast<std::int64_t*>(n);
                return 0;
            },
            &steps);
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
                database
                    .prepare("INSERT INTO transfers(id, user_id, sender_device_id, receiver_device_id, transfer_type, "
                             "file_size, content, "
                             "status, created_at, seq) VALUES(?1, ?2, ?3, ?4, 'text', 1, '{}', 'completed', ?5, ?6)")
                    .bind(1, "filler-" + std::to_string(next))
                    .bind(2, alice.user_id)
                    .bind(3, phone_id)
                    .bind(4, desktop_id)
                    .bind(5, next)
                    .bind(6, next)
                    .run();
            else
                database
                    .prepare("INSERT INTO devices(id, user_id, installation_id, name, type, platform, created_at, seq) "
                             "VALUES(?1, ?2, ?1, 'Old', 'desktop', 'linux', 1, ?3)")
                    .bind(1, "filler-" + std::to_string(next))
                    .bind(2, alice.user_id)
                    .bind(3, next)
                    .run();
        }
        tx.commit();
    }
};

} // namespace

TEST_F(api_test, an_insert_costs_the_same_whatever_the_table_holds) {
    struct row {
        const char* table;
        std::function<void(api_test&, int)> insert;
    };
    const row rows[] = {
        {"transfers", [](api_test& t, int) { EXPECT_EQ(t.post_transfer().status, bhttp::status::created); }},
        {"devices", [](api_test& t, int n) { t.register_desktop("new-install-" + std::to_string(n)); }},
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

TEST_F(api_test, state_that_outlived_its_use_is_swept_as_new_state_is_made) {
    auto count = [&](const char* sql) {
        auto st = database.prepare(sql);
        st.step();
        return st.integer(0);
    };
    auto start_channel = [&] {
        auto r = call(bhttp::verb::post, "/api/pairing/channel/start",
                      {{"installation_id", "install-000000"}, {"poll_secret", std::string(64, 'a')}}, {});
        EXPECT_EQ(r.status, bhttp::status::ok) << r.body;
    };
    auto refresh = [&](const std::string& token) {
        auto r = call(bhttp::verb::post, "/auth/v1/token?grant_type=refresh_token", {{"refresh_token", token}}, {});
        EXPECT_EQ(r.status, bhttp::status::ok) << r.body;
        return json::parse(r.body)["refresh_token"].get<std::string>();
    };
    for (int i = 0; i < 3; ++i) start_channel();
    auto exchanged = call(bhttp::verb::post, "/api/auth/desktop/exchange", {{"code", web_code()}}, {});
    ASSERT_EQ(exchanged.status, bhttp::status::ok) << exchanged.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM desktop_codes"), 0) << "a used desktop code is kept";
    web_code(); // one that is never used
    auto token = alice.refresh_token;
    for (int i = 0; i < 3; ++i) token = refresh(token);
    auto other = unit::sign_in(ctx, "alice@example.com");
    ASSERT_EQ(call(bhttp::verb::post, "/auth/v1/logout", json::object(), other.access_token).status,
              bhttp::status::no_content);

    struct row {
        const char* what;
        std::int64_t advance_s;
        std::int64_t channels, codes, rotated_tokens, ended_sessions;
    };
    // Each step moves the clock on and makes one state of each kind.
    const row rows[] = {
        {"within every retention", 60, 4, 2, 3, 1},
        {"past the channels' retention and the codes' expiry", 5 * 60 + db::k_expired_channel_retention_s, 1, 1, 3, 1},
        {"past the refresh tokens' retention", db::k_rotated_token_retention_s, 1, 1, 0, 0},
    };
    for (auto& r : rows) {
        clk.advance_ms(r.advance_s * 1000);
        start_channel();
        web_code();
        unit::sign_in(ctx, "alice@example.com");
        EXPECT_EQ(count("SELECT COUNT(*) FROM pairing_channels"), r.channels) << r.what;
        EXPECT_EQ(count("SELECT COUNT(*) FROM desktop_codes"), r.codes) << r.what;
        EXPECT_EQ(count("SELECT COUNT(*) FROM refresh_tokens WHERE revoked_at IS NOT NULL"), r.rotated_tokens)
            << r.what;
        EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE revoked_at IS NOT NULL"), r.ended_sessions) << r.what;
    }
    // What is still in use stays: the newest refresh token of the first session.
    EXPECT_NE(refresh(token), token);
}
