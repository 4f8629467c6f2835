/*
 * Checks the ipc layer from a page's call to its answer. The tests launch a fake app, pick a
 * window by label, send it a JSON message, a binary route request or a plain page request, and
 * compare the reply exactly. Where a refusal must also have had no effect, they look at what
 * reached a recording handler, or at files, clipboard and windows afterwards. The last three tests
 * need no app and call the script and reply builders directly.
 */
#include "temp_desktop.hpp"

#include "support/route_refusals.hpp"

#include "shell/core/ipc.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using json = nlohmann::json;
using zorvu::testing::binary_route;
using zorvu::testing::make_fake_app;
using zorvu::testing::text_of;

// A test invoke handler in front of the program's: records the calls that
// reach it and answers "echo", "later" (from a worker), "drop" and "bytes".
struct recorder {
    // Filled before the handler decides, so a name it goes on to decline is listed too.
    std::vector<std::string> commands;
    std::vector<std::string> labels;
};

// The handlers keep a reference to rec, so rec must outlive the app. The tests declare it first,
// which destroys it last.
zorvu::testing::fake_app app_with_recorder(recorder& rec) {
    return make_fake_app({.edit_builder = [&rec](shell::builder& b) {
        b.invoke_handler([&rec](shell::invocation& call) {
            rec.commands.push_back(call.command);
            rec.labels.push_back(call.window_label);
            if (call.command == "echo") {
                call.responder.resolve(call.args);
                return true;
            }
            if (call.command == "later") {
                // The handler can return before the worker runs, so the task must own the
                // responder. A reference into call could dangle by then.
                call.app->spawn([r = std::move(call.responder)]() mutable { r.resolve("from a worker"); });
                return true;
            }
            if (call.command == "drop") {
                // Moving the call into a local destroys its responder on return without an answer.
                // Returning true still claims the command, so the page's answer has to come from
                // that destruction.
                shell::invocation taken = std::move(call);
                return true; // dropped unanswered
            }
            if (call.command == "bytes") {
                std::vector<std::uint8_t> out;
                // A call without a body leaves out empty and is answered with zero bytes.
                if (call.body) out = *std::move(*call.body).take_bytes();
                std::reverse(out.begin(), out.end());
                call.responder.resolve_bytes(std::move(out));
                return true;
            }
            return false;
        });
    }});
}

// Replies are compared as whole objects, so a missing or extra field fails a test as surely as a
// wrong value.
json ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
json fail(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

TEST(ipc, built_in_app_queries_answer_the_identity) {
    auto f = make_fake_app();
    ASSERT_TRUE(f.launched);
    auto main = f.fake->window("main");
    EXPECT_EQ(main.invoke("plugin:app|version"), ok("1.3.0"));
    EXPECT_EQ(main.invoke("plugin:app|name"), ok("Zorvu"));
    EXPECT_EQ(main.invoke("plugin:app|identifier"), ok("dev.zorvu.desktop"));
    EXPECT_EQ(f.fake->window("auth").invoke("plugin:app|version"), fail("(no window)")); // no such window
}

TEST(ipc, refusals_use_the_standard_texts_and_run_nothing) {
    recorder rec;
    auto f = app_with_recorder(rec);
    ASSERT_TRUE(f.launched);
    auto main = f.fake->window("main");
    EXPECT_EQ(main.invoke("nope"), fail("command nope not found"));
    // A known command without permission and an unknown plugin command get different texts, down
    // to the capital in "Command". The handler argument further down is the string "1", which
    // shows that numbers in text are not converted.
    EXPECT_EQ(main.invoke("plugin:window|set_size", {{"label", "main"}}),
              fail("Command plugin:window|set_size not allowed by ACL"));
    EXPECT_EQ(main.invoke("plugin:app|register_listener"), fail("command plugin:app|register_listener not found"));
    EXPECT_EQ(main.invoke("plugin:event|listen", {{"event", "x"}, {"handler", "1"}}),
              fail("invalid args `handler` for command `plugin:event|listen`: expected an integer, found a string"));
    EXPECT_EQ(main.invoke("plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}}).at("ok"), false);
    EXPECT_EQ(rec.commands, std::vector<std::string>{"nope"}); // only the unknown name reached the router
}

struct bad_message {
    const char* name;
    std::string body;
    // Set in the rows where the page address alone is the reason for refusal.
    std::optional<std::string> page_url;
    const char* error;
};

class bad_message_test : public ::testing::TestWithParam<bad_message> {};

TEST_P(bad_message_test, is_refused_before_anything_runs) {
    recorder rec;
    auto f = app_with_recorder(rec);
    ASSERT_TRUE(f.launched);
    auto main = f.fake->window("main");
    std::string body = GetParam().body;
    // The key is known only once the app runs, so rows carry a five-character mark instead. In the
    // no_command row the mark starts at index 18, and characters 18 to 22 give way to the key of
    // the window that posts. Rows without the mark go out unchanged.
    const auto at = body.find("@KEY@");
    if (at != std::string::npos) body.replace(at, 5, main.state().options.bridge_key);
    auto reply = main.post(body, GetParam().page_url);
    // The answer arrives through the fake's loop, so the loop must run before the reply is read.
    f.fake->run_until([&] { return reply->answered(); });
    ASSERT_TRUE(reply->json);
    EXPECT_EQ(json::parse(*reply->json), fail(GetParam().error));
    EXPECT_TRUE(rec.commands.empty());
}

INSTANTIATE_TEST_SUITE_P(
    messages, bad_message_test,
    ::testing::Values(
        bad_message{"not_json", "{cmd: echo", std::nullopt, "ipc refused: malformed message"},
        bad_message{"no_command", R"({"args":{},"key":"@KEY@"})", std::nullopt, "ipc refused: malformed message"},
        bad_message{"command_not_text", R"({"cmd":5,"key":"@KEY@"})", std::nullopt, "ipc refused: malformed message"},
        bad_message{"args_not_object", R"({"cmd":"echo","args":[1],"key":"@KEY@"})", std::nullopt,
                    "ipc refused: malformed message"},
        bad_message{"array", R"([1,2])", std::nullopt, "ipc refused: malformed message"},
        // posted without the bridge's key: not from the top frame's bridge
        bad_message{"no_key", R"({"cmd":"echo","args":{}})", std::nullopt, "ipc refused: not an app page"},
        bad_message{"wrong_key", R"({"cmd":"echo","args":{},"key":"0000"})", std::nullopt,
                    "ipc refused: not an app page"},
        bad_message{"foreign_page", R"({"cmd":"echo","args":{},"key":"@KEY@"})", "https://evil.example/",
                    "ipc refused: not an app page"},
        bad_message{"lookalike_origin", R"({"cmd":"echo","args":{},"key":"@KEY@"})", "app://localhost.evil/",
                    "ipc refused: not an app page"},
        bad_message{"blank_page", R"({"cmd":"echo","args":{},"key":"@KEY@"})", "about:blank",
                    "ipc refused: not an app page"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ipc, the_calling_window_comes_from_the_view_not_the_message) {
    recorder rec;
    auto f = app_with_recorder(rec);
    ASSERT_TRUE(f.launched);
    // The arguments claim to be "main" while the call comes from "receive". The recorder must see
    // "receive", and the echo must return the claims untouched as ordinary data.
    const json args = {{"window", "main"}, {"label", "main"}, {"app", "x"}};
    EXPECT_EQ(f.fake->window("receive").invoke("echo", args), ok(args));
    EXPECT_EQ(rec.labels, std::vector<std::string>{"receive"});
}

TEST(ipc, answers_from_workers_reach_the_page_and_dropped_calls_reject) {
    recorder rec;
    auto f = app_with_recorder(rec);
    ASSERT_TRUE(f.launched);
    auto main = f.fake->window("main");
    EXPECT_EQ(main.invoke("later"), ok("from a worker"));
    EXPECT_EQ(main.invoke("drop"), fail("command drop was dropped without an answer"));
}

TEST(ipc, binary_routes_answer_the_bridges_requests_with_bytes_and_statuses) {
    zorvu::testing::temp_desktop desk;
    auto f = desk.app();
    ASSERT_TRUE(f.launched);
    auto send = f.fake->window("send");
    const std::string path = (desk.home() / "route.bin").string();
    // Zero would cut a C string short and 255 is never valid in UTF-8, so handling the bytes as
    // text on either trip would show.
    const std::vector<std::uint8_t> payload{0, 1, 2, 255};

    auto written = send.request(binary_route("plugin:fs|write_file", {{"path", path}}), "POST", payload);
    EXPECT_EQ(written.status, 200);
    EXPECT_EQ(text_of(written.body), "null");
    auto read = send.request(binary_route("plugin:fs|read_file", {{"path", path}}));
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.content_type, "application/octet-stream");
    EXPECT_EQ(read.body, payload);
    // The query decodes to args=[1], an array where an object is needed.
    EXPECT_EQ(send.request("app://localhost/__zorvu_ipc__/plugin:fs%7Cread_file?args=%5B1%5D").status, 400);

    // The permission is the calling window's: a window the capability
    // does not cover gets nothing read.
    auto created =
        send.invoke("plugin:webview|create_webview_window", {{"options", {{"label", "other"}, {"url", "/"}}}});
    ASSERT_EQ(created.at("ok"), true) << created.dump();
    auto other = f.fake->window("other");
    // The new window is put on an app page first, so the 403 below can come only from the missing
    // permission and not from the page check.
    other.commit("app://localhost/index.html");
    auto denied = other.request(binary_route("plugin:fs|read_file", {{"path", path}}));
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(text_of(denied.body), "Command plugin:fs|read_file not allowed by ACL");

    // A view that left the app's pages gets no command run.
    send.commit("about:blank");
    // The same request was answered with 200 earlier; only the page has changed. The text tells
    // this 403 from the permission one.
    auto refused = send.request(binary_route("plugin:fs|read_file", {{"path", path}}));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(text_of(refused.body), "ipc refused: not an app page");
}

using zorvu::testing::route_refusal;

class route_refusal_test : public ::testing::TestWithParam<route_refusal> {
protected:
    void SetUp() override {
        ASSERT_TRUE(f.launched);
        zorvu::testing::write_file(desk.home() / "keep.txt", "kept");
    }
    zorvu::testing::temp_desktop desk;
    // Must stay below desk: members are built in declaration order, and this one is made from
    // desk.
    zorvu::testing::fake_app f = desk.app();
};

TEST_P(route_refusal_test, runs_nothing) {
    const auto& c = GetParam();
    auto main = f.fake->window("main");
    json args = c.args;
    // The table can't know the temporary home, so it holds names relative to it: "keep.txt"
    // becomes the full path of the file written in SetUp.
    if (args.contains("path")) args["path"] = (desk.home() / args["path"].get<std::string>()).string();
    std::vector<std::pair<std::string, std::string>> headers;
    // A null key sends no header, "@KEY@" sends the window's real key, and other text is sent as
    // it stands.
    if (c.key)
        headers.emplace_back("zorvu-bridge-key",
                             std::string(c.key) == "@KEY@" ? main.state().options.bridge_key : c.key);
    std::optional<std::vector<std::uint8_t>> body;
    // The single byte differs from "kept", so a write that slipped through would change the file.
    if (std::string(c.method) == "POST") body = std::vector<std::uint8_t>{'x'};
    const auto answer = main.request_with(binary_route(c.command, args), c.method, headers, body);

    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(text_of(answer.body), c.text);
    if (c.allow) {
        ASSERT_EQ(answer.headers.size(), 1u);
        EXPECT_EQ(answer.headers[0], (std::pair<std::string, std::string>{"Allow", c.allow}));
    }
    // Queued work is run first, so that a late effect of a refused request would show in the
    // checks that follow.
    f.fake->run_pending();
    EXPECT_EQ(f.fake->clipboard_text(), std::nullopt);
    EXPECT_EQ(zorvu::testing::file_text(desk.home() / "keep.txt"), "kept");
    EXPECT_FALSE(std::filesystem::exists(desk.home() / "new.txt"));
    EXPECT_TRUE(f.fake->has_window("send"));
}

INSTANTIATE_TEST_SUITE_P(requests, route_refusal_test, ::testing::ValuesIn(zorvu::testing::route_refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ipc, the_scheme_serves_pages_with_the_policy_header_only) {
    auto f = make_fake_app();
    ASSERT_TRUE(f.launched);
    auto main = f.fake->window("main");
    // The query must not take part in finding the file: "/" with a query still gives the HTML
    // page.
    auto page = main.request("app://localhost/?authWindowMode=sign-in");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html");
    ASSERT_EQ(page.headers.size(), 1u);
    EXPECT_EQ(page.headers[0].first, "Content-Security-Policy");
    auto script = main.request("app://localhost/assets/main.js");
    EXPECT_EQ(script.content_type, "text/javascript");
    EXPECT_TRUE(script.headers.empty());
    // Scheme and host must both match; each of these two requests gets one of them wrong.
    EXPECT_EQ(main.request("app://elsewhere/index.html").status, 404);
    EXPECT_EQ(main.request("https://localhost/index.html").status, 404);
}

TEST(bridge_script, embeds_its_values_as_literals) {
    const shell::os_info os{"linux", "unix", "x86_64", "1", "", "\n", "h", "en"};
    // A value that looks like one of the script's marks is not filled in again.
    const auto script = shell::ipc::bridge_script("a\"b</script><x>@key@", os, "k'ey", "(t) => post(t)");
    // The quote becomes \" and "</" becomes "<\/", so the label can end neither its string nor the
    // script element. Its "@key@" survives although the real key is filled in elsewhere.
    EXPECT_NE(script.find(R"(label: fixed("a\"b<\/script><x>@key@"))"), std::string::npos) << script;
    EXPECT_NE(script.find(R"(const key = "k'ey";)"), std::string::npos);
    EXPECT_NE(script.find("const post = (t) => post(t);"), std::string::npos);
    EXPECT_NE(script.find("const move = null;"), std::string::npos);
    EXPECT_NE(script.find(R"(const route = "/__zorvu_ipc__/", keyHeader = "Zorvu-Bridge-Key", )"
                          R"(notRoute = "ipc refused: not a binary route";)"),
              std::string::npos);
    EXPECT_NE(script.find(R"(os: fixed(Object.freeze({"arch":"x86_64","eol":"\n",)"), std::string::npos);
    EXPECT_EQ(script.find("</script>"), std::string::npos);
}

TEST(ipc_replies, bytes_in_a_file_stay_there_for_the_route_and_are_copied_for_the_bridge) {
    // Builds a fresh reply for each use, because the reply owns its file descriptor and both
    // conversions below consume one.
    auto answer = [] {
        shell::unique_fd fd(::memfd_create("answer", MFD_CLOEXEC));
        (void)!::write(fd.get(), "\x01\x02\xff", 3);
        // The write left the file offset at 3, so a reader must start from the beginning; reading
        // on from the current offset would find nothing.
        shell::reply r;
        r.bytes = shell::binary_body::in_file(std::move(fd), 3);
        return r;
    };
    const auto response = shell::ipc::reply_response(answer());
    EXPECT_EQ(response.status, 200);
    // The route passes the file on and leaves the in-memory body empty, while the JSON reply has
    // to spell the bytes out as the numbers 1, 2 and 255.
    EXPECT_TRUE(response.body.empty());
    ASSERT_TRUE(response.body_file);
    EXPECT_EQ(*response.body_file->copy_bytes(), (std::vector<std::uint8_t>{1, 2, 255}));
    EXPECT_EQ(json::parse(shell::ipc::reply_json(answer())), (json{{"ok", true}, {"value", {1, 2, 255}}}));
}

TEST(event_script, round_trips_its_message) {
    // The payload gathers text that can break a script: a closing tag, the U+2028 line separator,
    // which older JavaScript treats as a line end inside strings, and quotes.
    const json message = {{"event", "x"}, {"handler", 3}, {"payload", {{"text", "</script> \u2028 \"q\""}}}};
    const auto script = shell::ipc::event_script(message);
    EXPECT_EQ(script.find("</script>"), std::string::npos);
    EXPECT_EQ(shell::ipc::parse_event_script(script), message);
}

} // namespace
