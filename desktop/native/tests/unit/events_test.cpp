/*
 * Sends the event commands of a fake app's windows and compares, per window, the exact ordered
 * list of deliveries its page received. The helpers call the plugin commands as a chosen window's
 * page, and the tests then read the deliveries back or ask the app's event bus what still waits.
 * Together they pin three paths: an event that finds a listener is delivered, one addressed to a
 * window whose page does not listen yet is queued under the window's label, and an unlisten or a
 * new page ends the subscription.
 */
#include "support.hpp"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;
using zorvu::testing::make_fake_app;

class events_test : public ::testing::Test {
protected:
    // A failed assertion here skips the test body, so the tests may use the app without checking
    // the launch again.
    void SetUp() override { ASSERT_TRUE(f.launched); }

    // Subscribes the page of `label` and returns the event id, which unlisten needs later.
    // `handler` is a number the test picks; it comes back in the delivery and so tells which
    // subscription was reached. A reply without a value gives -1.
    std::int64_t listen(const char* label, const char* event, std::int64_t handler,
                        std::optional<std::string> target = std::nullopt) {
        json args = {{"event", event}, {"handler", handler}};
        // Without a target the key is left out of the arguments altogether, which is what makes
        // the listener an untargeted one.
        if (target) args["target"] = *target;
        auto r = f.fake->window(label).invoke("plugin:event|listen", args);
        EXPECT_EQ(r.at("ok"), true) << r.dump();
        return r.value("value", json(-1)).get<std::int64_t>();
    }
    void emit(const char* from, const char* event, json payload) {
        auto r = f.fake->window(from).invoke("plugin:event|emit", {{"event", event}, {"payload", payload}});
        EXPECT_EQ(r.at("ok"), true) << r.dump();
    }
    void emit_to(const char* from, const char* target, const char* event, json payload) {
        auto r = f.fake->window(from).invoke("plugin:event|emit_to",
                                             {{"target", target}, {"event", event}, {"payload", payload}});
        EXPECT_EQ(r.at("ok"), true) << r.dump();
    }
    // Reading does not empty the list: a later call returns the earlier deliveries as well, so a
    // test can check that nothing was added.
    std::vector<json> got(const char* label) { return zorvu::testing::deliveries(f.fake->window(label)); }
    // Builds the expected form of one delivery. The comparison is on the whole object, so a
    // missing or additional key fails as well as a wrong value.
    static json delivery(const char* event, std::int64_t handler, json payload) {
        return {{"event", event}, {"handler", handler}, {"payload", std::move(payload)}};
    }

    zorvu::testing::fake_app f = make_fake_app();
};

TEST_F(events_test, emit_reaches_every_untargeted_listener) {
    listen("main", "zorvu-auth-changed", 1);
    listen("receive", "zorvu-auth-changed", 2);
    listen("settings", "zorvu-auth-changed", 3, "main"); // targeted: emit_to main only
    emit("qr-pairing", "zorvu-auth-changed", {{"toast", "Signed in"}});
    EXPECT_EQ(got("main"), std::vector<json>{delivery("zorvu-auth-changed", 1, {{"toast", "Signed in"}})});
    EXPECT_EQ(got("receive"), std::vector<json>{delivery("zorvu-auth-changed", 2, {{"toast", "Signed in"}})});
    EXPECT_TRUE(got("settings").empty());
}

// Handlers 1 and 4 live on the same page, yet only 1 fires: an event sent to main reaches main's
// untargeted listeners and those that name main from elsewhere (3), while a listener that names
// help is passed over even inside main.
TEST_F(events_test, emit_to_reaches_the_target_and_listeners_that_name_it) {
    listen("main", "zorvu-devices-refresh", 1);
    listen("receive", "zorvu-devices-refresh", 2);
    listen("settings", "zorvu-devices-refresh", 3, "main");
    listen("main", "zorvu-devices-refresh", 4, "help"); // only events sent to help
    emit_to("qr-pairing", "main", "zorvu-devices-refresh", json::object());
    EXPECT_EQ(got("main"), std::vector<json>{delivery("zorvu-devices-refresh", 1, json::object())});
    EXPECT_TRUE(got("receive").empty());
    EXPECT_EQ(got("settings"), std::vector<json>{delivery("zorvu-devices-refresh", 3, json::object())});
}

TEST_F(events_test, events_for_a_window_without_a_listener_wait_for_its_first_listener) {
    emit_to("main", "receive", "transfer-incoming", {{"transferId", "t1"}});
    emit_to("main", "receive", "transfer-incoming", {{"transferId", "t2"}});
    EXPECT_TRUE(got("receive").empty());
    EXPECT_EQ(f.app->events().queued("receive", "transfer-incoming"), 2u);

    // The first listen hands over t1 and t2 before it returns to the test, so t3, sent afterwards,
    // goes straight to the handler and the order of sending is kept.
    listen("receive", "transfer-incoming", 7);
    emit_to("main", "receive", "transfer-incoming", {{"transferId", "t3"}});
    EXPECT_EQ(got("receive"), (std::vector<json>{delivery("transfer-incoming", 7, {{"transferId", "t1"}}),
                                                 delivery("transfer-incoming", 7, {{"transferId", "t2"}}),
                                                 delivery("transfer-incoming", 7, {{"transferId", "t3"}})}));
    EXPECT_EQ(f.app->events().queued("receive", "transfer-incoming"), 0u);
}

// The arithmetic: receive is sent limit + 2 transfers, t0 to t(limit + 1), and one refresh, limit
// + 3 events in all. The three oldest, t0 to t2, make room, which leaves limit - 1 transfers
// starting at t3 plus the refresh.
TEST_F(events_test, a_label_that_never_listens_keeps_only_its_newest_events) {
    const std::size_t limit = shell::event_bus::k_max_queued_per_label;
    // Sent first, so it is older than everything queued for receive. It would be the first to go
    // if the limit were shared between labels.
    emit_to("main", "send", "send-open", {{"contentType", "file"}});
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < limit + 2; ++i)
        emit_to("main", "receive", "transfer-incoming", {{"transferId", "t" + std::to_string(i)}});
    emit_to("main", "receive", "zorvu-devices-refresh", json::object()); // counts against the same label
    const std::string console = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(f.app->events().queued("receive", "transfer-incoming"), limit - 1);
    EXPECT_EQ(f.app->events().queued("receive", "zorvu-devices-refresh"), 1u);
    EXPECT_EQ(f.app->events().queued("send", "send-open"), 1u) << "other labels keep theirs";
    // One line for the episode, not one per dropped event.
    EXPECT_NE(console.find("window `receive`"), std::string::npos) << console;
    // The first newline is also the last character, so exactly one line was printed.
    EXPECT_EQ(console.find('\n'), console.size() - 1) << console;

    listen("receive", "transfer-incoming", 7);
    const auto delivered = got("receive");
    ASSERT_EQ(delivered.size(), limit - 1);
    EXPECT_EQ(delivered.front(), delivery("transfer-incoming", 7, {{"transferId", "t3"}})) << "the oldest went";
    EXPECT_EQ(delivered.back(), delivery("transfer-incoming", 7, {{"transferId", "t" + std::to_string(limit + 1)}}));
}

// The ping is sent when the auth window exists but its page has no listener yet, so it waits and
// is delivered by the listen that follows. Creating a window or listening in it releases nothing
// that is queued for another label.
TEST_F(events_test, a_window_created_later_gets_what_was_sent_to_its_label) {
    emit_to("main", "send", "send-open", {{"contentType", "file"}});
    auto created = f.fake->window("main").invoke("plugin:webview|create_webview_window",
                                                 {{"options", {{"label", "auth"}, {"url", "/"}, {"visible", false}}}});
    ASSERT_EQ(created.at("ok"), true);
    emit_to("main", "auth", "ping", 1);
    listen("auth", "ping", 5);
    EXPECT_EQ(got("auth"), std::vector<json>{delivery("ping", 5, 1)});
    EXPECT_EQ(f.app->events().queued("send", "send-open"), 1u) << "waits for the first listener of send";
}

TEST_F(events_test, unlisten_and_a_new_page_stop_deliveries) {
    const auto id = listen("main", "a", 1);
    listen("main", "b", 2);
    // Both the name and the id from listen are passed. The page still listens to b, so the emit of
    // a below also shows that the remaining listener does not pick up a foreign event.
    auto r = f.fake->window("main").invoke("plugin:event|unlisten", {{"event", "a"}, {"eventId", id}});
    EXPECT_EQ(r.at("ok"), true);
    emit("main", "a", 1);
    EXPECT_TRUE(got("main").empty());

    // b was never unlistened, so only the new page can have ended its subscription. The handler
    // number belonged to the old page's script and would mean nothing to the new one.
    f.fake->window("main").commit("app://localhost/index.html"); // a reload
    emit("main", "b", 2);
    EXPECT_TRUE(got("main").empty());
    EXPECT_FALSE(f.app->events().listens(*f.app->get_window("main"), "b"));
}

TEST_F(events_test, focus_changes_reach_the_windows_own_page) {
    listen("settings", "zorvu://focus", 1);
    listen("settings", "zorvu://blur", 2);
    listen("help", "zorvu://focus", 3);
    // Gaining and losing the focus gives one event each, with a null payload. The help page
    // listens to the same focus event but gets nothing, because the event goes to the window it
    // happened to and is not broadcast.
    f.fake->window("settings").focus(true);
    f.fake->window("settings").focus(false);
    EXPECT_EQ(got("settings"),
              (std::vector<json>{delivery("zorvu://focus", 1, nullptr), delivery("zorvu://blur", 2, nullptr)}));
    EXPECT_TRUE(got("help").empty());
    EXPECT_EQ(f.app->events().queued("help", "zorvu://blur"), 0u) << "shell events are not kept";
}

TEST_F(events_test, a_close_request_goes_to_a_listening_page_and_is_refused) {
    // `send` has no native close handler: its page decides.
    listen("send", "zorvu://close-requested", 9);
    // user_close tells whether the window went. With a listener the answer is false: the page gets
    // the request and the window stays open until something closes it explicitly.
    EXPECT_FALSE(f.fake->window("send").user_close());
    EXPECT_EQ(got("send"), std::vector<json>{delivery("zorvu://close-requested", 9, nullptr)});
    EXPECT_TRUE(f.fake->has_window("send"));

    // Without a listener the window goes; close from a page skips the page.
    EXPECT_TRUE(f.fake->window("qr-pairing").user_close());
    EXPECT_FALSE(f.fake->has_window("qr-pairing"));
    // A close command is already the decision, so the page is not asked a second time. The
    // delivery count below stays at the one request from the user's close.
    auto r = f.fake->window("main").invoke("plugin:window|close", {{"label", "send"}});
    EXPECT_EQ(r.at("ok"), true);
    EXPECT_FALSE(f.fake->has_window("send"));
    EXPECT_EQ(got("send").size(), 1u);
    // The comparison is ordered and lists the windows left once qr-pairing and send are gone.
    EXPECT_EQ(f.fake->window("main").invoke("plugin:window|get_all_windows").at("value"),
              (json{"main", "receive", "settings", "transfer-history", "help"}));
}

// A bad name fails the command with a text that names the argument. Colons, slashes and hyphens
// are allowed in a name; a space, a dot and the empty name are refused.
TEST_F(events_test, event_names_are_checked) {
    auto r = f.fake->window("main").invoke("plugin:event|emit", {{"event", "bad name"}, {"payload", 1}});
    EXPECT_EQ(r.at("ok"), false);
    EXPECT_NE(r.at("error").get<std::string>().find("invalid args `event` for command `plugin:event|emit`"),
              std::string::npos);
    EXPECT_TRUE(shell::valid_event_name("zorvu://close-requested"));
    EXPECT_TRUE(shell::valid_event_name("deep-link://new-url"));
    EXPECT_FALSE(shell::valid_event_name(""));
    EXPECT_FALSE(shell::valid_event_name("a.b"));
}

} // namespace
