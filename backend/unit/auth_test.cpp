#include "auth/identity.hpp"
#include "auth/rate_limit.hpp"
#include "crypto/jwt.hpp"
#include "db/schema.hpp"
#include "server/dispatch.hpp"
#include "server/server.hpp"
#include "test_context.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace zorvu;
using nlohmann::json;

namespace {

struct auth_test : ::testing::Test, unit::test_context {
    router routes = build_routes();

    void SetUp() override {
        cfg.anon_key = "sb_publishable_test";
        db::ensure_schema(database);
    }

    api_response call(bhttp::verb method, const std::string& target, const json& body = json::object(),
                      const std::string& token = {}, const std::string& peer = "127.0.0.1") {
        return dispatch(routes, unit::json_request(method, target, ctx, body, token, peer), ctx);
    }
    api_response ask_code(const std::string& email, const std::string& peer = "127.0.0.1") {
        return call(bhttp::verb::post, "/auth/v1/otp", {{"email", email}, {"create_user", true}}, {}, peer);
    }
    api_response check_code(const std::string& email, const std::string& code) {
        return call(bhttp::verb::post, "/auth/v1/verify", {{"email", email}, {"token", code}, {"type", "email"}});
    }
    std::string latest_code(const std::string& email) { return mail.read(email).back().code; }
    static std::string wrong(const std::string& code) { return code == "000000" ? "111111" : "000000"; }
    void advance_s(std::int64_t s) { clk.advance_ms(s * 1000); }
    // The seconds a 429 answer asks to wait, from its message.
    static int wait_of(const api_response& r) {
        std::smatch m;
        auto message = json::parse(r.body)["message"].get<std::string>();
        return std::regex_search(message, m, std::regex(R"((\d+) seconds)")) ? std::stoi(m[1]) : -1;
    }
    static std::string code_of(const api_response& r) { return json::parse(r.body)["code"]; }
};

} // namespace

TEST_F(auth_test, tokens_live_only_as_long_as_their_session) {
    auto live = unit::sign_in(ctx, "live@example.com");
    auto ended = unit::sign_in(ctx, "ended@example.com");
    auto deleted = unit::sign_in(ctx, "deleted@example.com");
    ASSERT_EQ(call(bhttp::verb::post, "/auth/v1/logout", json::object(), ended.access_token).status,
              bhttp::status::no_content);
    database.prepare("DELETE FROM sessions WHERE id = ?1").bind(1, deleted.session_id).run();
    auto no_session = crypto::jwt_sign_hs256(
        {{"sub", live.user_id}, {"role", "authenticated"}, {"aud", "authenticated"}, {"exp", clk.now_s() + 60}},
        keys.jwt_secret);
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

TEST_F(auth_test, an_ended_sessions_token_is_refused_on_every_surface) {
    auto ended = unit::sign_in(ctx, "ended@example.com");
    auto live = unit::sign_in(ctx, "live@example.com");
    ASSERT_EQ(call(bhttp::verb::post, "/auth/v1/logout", json::object(), ended.access_token).status,
              bhttp::status::no_content);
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
        {bhttp::verb::patch,
         "/rest/v1/devices?id=eq.00000000-0000-4000-8000-000000000000",
         {{"last_seen", "2024-05-01T10:00:00Z"}},
         bhttp::status::unauthorized},
        {bhttp::verb::post,
         "/realtime/v1/api/broadcast",
         {{"messages",
           {{{"topic", "account_presence:" + live.user_id},
             {"private", true},
             {"event", "e"},
             {"payload", json::object()}}}}},
         bhttp::status::unauthorized},
    };
    for (auto& r : rows) {
        EXPECT_EQ(call(r.method, r.target, r.body, ended.access_token).status, r.refused) << r.target;
        EXPECT_LT(int(call(r.method, r.target, r.body, live.access_token).status), 300) << r.target;
    }
}

TEST_F(auth_test, a_code_for_an_address_is_given_once_a_minute_and_the_first_stays_good) {
    ASSERT_EQ(ask_code("ada@example.com").status, bhttp::status::ok);
    auto first = latest_code("ada@example.com");
    advance_s(20);
    auto again = ask_code("ada@example.com");
    EXPECT_EQ(again.status, bhttp::status::too_many_requests);
    EXPECT_EQ(code_of(again), "over_email_send_rate_limit");
    EXPECT_EQ(json::parse(again.body)["message"], "For security purposes, you can only request this after 40 seconds.");
    EXPECT_EQ(mail.read("ada@example.com").size(), 1u);
    // Other addresses are not held up.
    EXPECT_EQ(ask_code("bob@example.com").status, bhttp::status::ok);
    advance_s(40);
    EXPECT_EQ(ask_code("ada@example.com").status, bhttp::status::ok);
    EXPECT_NE(latest_code("ada@example.com"), first);
    advance_s(10);
    // A flood of requests does not replace the code that was sent.
    auto sent = latest_code("ada@example.com");
    for (int i = 0; i < 20; ++i) ask_code("ada@example.com");
    EXPECT_EQ(check_code("ada@example.com", sent).status, bhttp::status::ok);
}

TEST_F(auth_test, code_requests_from_one_peer_are_capped_per_hour) {
    int sent = 0;
    while (ask_code("user" + std::to_string(sent) + "@example.com", "10.0.0.7").status == bhttp::status::ok) ++sent;
    EXPECT_EQ(sent, auth::k_code_requests_per_peer.burst);
    auto refused = ask_code("late@example.com", "10.0.0.7");
    EXPECT_EQ(refused.status, bhttp::status::too_many_requests);
    EXPECT_EQ(code_of(refused), "over_email_send_rate_limit");
    EXPECT_EQ(wait_of(refused), auth::k_code_requests_per_peer.interval_s);
    // A refused request makes no account and sends nothing.
    EXPECT_FALSE(auth::find_user_by_email(ctx, "late@example.com"));
    EXPECT_TRUE(mail.read("late@example.com").empty());
    EXPECT_EQ(ask_code("late@example.com", "10.0.0.8").status, bhttp::status::ok);
    advance_s(auth::k_code_requests_per_peer.interval_s);
    EXPECT_EQ(ask_code("later@example.com", "10.0.0.7").status, bhttp::status::ok);
    EXPECT_EQ(ask_code("latest@example.com", "10.0.0.7").status, bhttp::status::too_many_requests);
}

TEST_F(auth_test, guesses_at_an_address_are_capped_across_new_codes) {
    const std::string email = "target@example.com";
    int guesses = 0;
    std::int64_t elapsed_s = 0;
    api_response last;
    // Each new code used to bring five new guesses: a new code a minute gave
    // 300 an hour.
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(ask_code(email).status, bhttp::status::ok);
        auto code = latest_code(email);
        for (int i = 0; i < auth::k_otp_max_attempts && last.status != bhttp::status::too_many_requests; ++i)
            if ((last = check_code(email, wrong(code))).status == bhttp::status::forbidden) ++guesses;
        if (last.status == bhttp::status::too_many_requests) break;
        advance_s(auth::k_code_requests_per_address.interval_s);
        elapsed_s += auth::k_code_requests_per_address.interval_s;
    }
    // The whole burst, and one more for each interval that passed.
    EXPECT_EQ(guesses, auth::k_code_checks_per_address.burst + elapsed_s / auth::k_code_checks_per_address.interval_s);
    EXPECT_EQ(code_of(last), "over_request_rate_limit");
    EXPECT_GT(wait_of(last), 0);
    // Even the right code waits its turn, and works once the budget allows it.
    advance_s(auth::k_code_requests_per_address.interval_s);
    ASSERT_EQ(ask_code(email).status, bhttp::status::ok);
    auto code = latest_code(email);
    EXPECT_EQ(check_code(email, code).status, bhttp::status::too_many_requests);
    advance_s(auth::k_code_checks_per_address.interval_s);
    EXPECT_EQ(check_code(email, code).status, bhttp::status::ok);
}

TEST_F(auth_test, a_clock_moved_back_neither_frees_a_budget_nor_lengthens_its_wait) {
    // Tests move the clock both ways (forward past a wait), and so may the
    // system's time. Moved back, the wait is what was owed when the budget
    // was last taken from, not the hours the clock went back.
    for (std::int64_t back_s : {20, 3600, 7200}) {
        const std::string email = "moved" + std::to_string(back_s) + "@example.com";
        ASSERT_EQ(ask_code(email).status, bhttp::status::ok);
        advance_s(-back_s);
        EXPECT_EQ(wait_of(ask_code(email)), 60) << back_s;
        advance_s(59);
        EXPECT_EQ(wait_of(ask_code(email)), 1) << back_s;
        advance_s(1);
        EXPECT_EQ(ask_code(email).status, bhttp::status::ok) << back_s;
    }
}
