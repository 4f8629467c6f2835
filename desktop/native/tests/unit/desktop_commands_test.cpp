// show_notification, get_device_info, read_clipboard, copy_to_clipboard and
// generate_qr_code through the router, on the fake desktop.
#include "command_support.hpp"

#include "commands/device_info.hpp"
#include "commands/utf8.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <regex>
#include <string_view>

namespace {

using json = nlohmann::json;
using namespace zorvu::testing;

// Each test gets its own fake app, since GoogleTest builds a new fixture object every time;
// clipboard contents, notifications and forced failures do not carry over.
class desktop_commands : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use the app without
    // checking the launch again.
    void SetUp() override { ASSERT_TRUE(f.launched) << f.launched.err().message; }
    // Sends the command from the main window and returns the whole reply, with its ok flag, so
    // that failures can be compared as easily as values.
    json call(std::string_view command, const json& args = json::object()) {
        return f.fake->window("main").invoke(command, args);
    }
    fake_app f = make_fake_app();
};

TEST_F(desktop_commands, a_notification_carries_exactly_its_title_and_body) {
    EXPECT_EQ(call("show_notification", {{"title", "Zorvu"}, {"body", "Signed in <b>&</b>"}}), ok());
    EXPECT_EQ(call("show_notification", {{"title", ""}, {"body", "no title"}}), ok());
    const auto shown = f.fake->notifications();
    // The count has to hold before the entries are indexed.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "Zorvu");
    EXPECT_EQ(shown[0].body, "Signed in <b>&</b>") << "escaping is the notifier's, for servers that read markup";
    EXPECT_EQ(shown[1].title, "") << "an empty title stays empty";
}

TEST_F(desktop_commands, a_notification_that_cannot_be_shown_is_the_commands_error) {
    f.fake->fail("notify", "the notification service is not reachable");
    EXPECT_EQ(call("show_notification", {{"title", "Zorvu"}, {"body", "Sent"}}),
              fail("the notification service is not reachable"));
    // A call without a body is refused too, and neither attempt may leave a notification behind.
    EXPECT_EQ(call("show_notification", {{"title", "Zorvu"}}).at("ok"), false);
    EXPECT_TRUE(f.fake->notifications().empty());
}

TEST_F(desktop_commands, notifications_waiting_for_the_server_hold_no_worker) {
    f.fake->hold_notifications(true);
    auto main = f.fake->window("main");
    // More notifications than the shell has workers, none answered yet.
    std::vector<std::shared_ptr<shell::fake::pending_reply>> waiting;
    // The calls are posted, not invoked, because invoke returns only with an answer and none comes
    // while notifications are held. A posted message is raw text and has to bring its own command,
    // arguments and bridge key.
    for (int i = 0; i < 12; ++i)
        waiting.push_back(main.post(json{{"cmd", "show_notification"},
                                         {"args", {{"title", "Zorvu"}, {"body", "n" + std::to_string(i)}}},
                                         {"key", main.state().options.bridge_key}}
                                        .dump()));
    // Waits until all twelve calls have reached the server; checking earlier could find a free
    // worker merely because some calls had not started.
    ASSERT_TRUE(f.fake->run_until([&] { return f.fake->held_notifications() == waiting.size(); }));
    EXPECT_EQ(call("get_device_info").at("ok"), true) << "a worker was free";
    for (const auto& r : waiting) EXPECT_FALSE(r->answered()) << "answered before the server";
    // The server answers: one refuses, the rest are shown. The workers reach the server in
    // any order, so which call was refused is not known; each gets its own answer.
    f.fake->answer_notification("the server refused it");
    while (f.fake->held_notifications() > 0) f.fake->answer_notification();
    // The replies still have to travel back to the page after the server has answered, so the loop
    // runs until each one has arrived.
    ASSERT_TRUE(f.fake->run_until(
        [&] { return std::all_of(waiting.begin(), waiting.end(), [](const auto& r) { return r->answered(); }); }));
    // Counting replaces a check by index: exactly one reply carries the refusal, whichever call it
    // was, and the other eleven must be plain successes.
    std::size_t refused = 0;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        const json reply = json::parse(*waiting[i]->json);
        if (reply == fail("the server refused it")) ++refused;
        else EXPECT_EQ(reply, ok()) << i;
    }
    EXPECT_EQ(refused, 1u);
}

TEST_F(desktop_commands, device_info_names_this_computer) {
    // The buffer starts zeroed and its last byte is never offered to gethostname, so the name
    // stays terminated even when it is cut.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    const json reply = call("get_device_info");
    ASSERT_EQ(reply.at("ok"), true);
    const std::string version = reply.at("value").at("version");
    // Three numbers, the ones the kernel release begins with (a release such as "6.1.0-18-amd64").
    EXPECT_TRUE(std::regex_match(version, std::regex("(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)")))
        << version;
    // Compares against the running kernel, so its release must begin with three plain numbers;
    // shortened and zero-padded releases are left to the version table.
    EXPECT_EQ(std::string_view(u.release).substr(0, version.size()), version) << u.release;
    // Both sides are compared as text. This JSON type sorts object keys, which gives name,
    // platform, version.
    EXPECT_EQ(reply.at("value").dump(), json({{"name", host}, {"platform", "linux"}, {"version", version}}).dump());
    EXPECT_LT(reply.at("value").dump().find("\"name\""), reply.at("value").dump().find("\"platform\""));
    EXPECT_LT(reply.at("value").dump().find("\"platform\""), reply.at("value").dump().find("\"version\""));
}

// An empty optional stands for a value that could not be read from the system; the expected record
// then holds the fallback.
struct device_case {
    const char* name;
    std::optional<std::string> host;
    std::optional<std::string> release;
    zorvu::device_info expected;
};

class device_info_table : public ::testing::TestWithParam<device_case> {};

TEST_P(device_info_table, falls_back_to_mac_and_unknown) {
    const auto& c = GetParam();
    EXPECT_EQ(zorvu::make_device_info(c.host, c.release), c.expected);
}

// A host name that is not valid UTF-8 is dropped whole and replaced by Mac, not repaired: \xff
// occurs in no sequence, \xc0\xaf is an overlong slash, \xed\xa0\x80 encodes a surrogate, and
// \xe2\x82 lacks its third byte. A missing and an empty release both give Unknown, while the name
// is kept.
INSTANTIATE_TEST_SUITE_P(
    cases, device_info_table,
    ::testing::Values(device_case{"as_reported", "Desk-PC", "6.1.0-18-amd64", {"Desk-PC", "linux", "6.1.0"}},
                      device_case{"utf8_name", "büro-rechner", "6.1.0", {"büro-rechner", "linux", "6.1.0"}},
                      device_case{"unreadable_name", std::nullopt, "6.1.0", {"Mac", "linux", "6.1.0"}},
                      device_case{"not_utf8", "desk\xff", "6.1.0", {"Mac", "linux", "6.1.0"}},
                      device_case{"overlong_form", "a\xc0\xaf", "6.1.0", {"Mac", "linux", "6.1.0"}},
                      device_case{"surrogate", "a\xed\xa0\x80", "6.1.0", {"Mac", "linux", "6.1.0"}},
                      device_case{"cut_sequence", "a\xe2\x82", "6.1.0", {"Mac", "linux", "6.1.0"}},
                      device_case{"no_version", "desk", std::nullopt, {"desk", "linux", "Unknown"}},
                      device_case{"empty_version", "desk", "", {"desk", "linux", "Unknown"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct version_case {
    const char* name;
    const char* release;
    const char* version;
};

class device_version_table : public ::testing::TestWithParam<version_case> {};

TEST_P(device_version_table, is_the_three_numbers_the_kernel_release_begins_with) {
    const auto& c = GetParam();
    EXPECT_EQ(zorvu::make_device_info("desk", std::string(c.release)).version, c.version);
}

INSTANTIATE_TEST_SUITE_P(
    cases, device_version_table,
    ::testing::Values(version_case{"vendor_suffix", "6.18.44-fc-v2633", "6.18.44"},
                      version_case{"distribution_suffix", "6.1.0-18-amd64", "6.1.0"},
                      version_case{"release_candidate", "6.9.0-rc1", "6.9.0"},
                      version_case{"plus_suffix", "6.8.0+", "6.8.0"}, version_case{"plain", "5.10.216", "5.10.216"},
                      version_case{"fourth_number", "5.15.90.1-microsoft-standard-WSL2", "5.15.90"},
                      version_case{"leading_zeros", "06.01.007", "6.1.7"},
                      version_case{"no_patch", "6.1-custom", "6.1.0"}, version_case{"major_only", "6", "6.0.0"},
                      version_case{"dot_without_number", "6.-x", "6.0.0"},
                      version_case{"no_number", "Linux", "Unknown"}, version_case{"sign_first", "-6.1.0", "Unknown"},
                      version_case{"space_first", " 6.1.0", "Unknown"},
                      version_case{"too_large", "99999999999999999999999.1.0", "Unknown"},
                      version_case{"not_utf8", "6.1.0-\xff", "6.1.0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(utf8, invalid_sequences_become_replacement_characters) {
    // The literals are split because b is a hex digit and would otherwise join the escape before
    // it. The stray \xff becomes one replacement character, the valid \xc3\xa9 stays, and the
    // three surrogate bytes become three replacements, one for each byte.
    EXPECT_EQ(zorvu::lossy_utf8("a\xff"
                                "b\xc3\xa9\xed\xa0\x80"),
              "a\xef\xbf\xbd"
              "b\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_TRUE(zorvu::valid_utf8("\xf0\x9f\x98\x80 ok"));
    EXPECT_FALSE(zorvu::valid_utf8("\xf4\x90\x80\x80")); // past U+10FFFF
}

// Covers what a conversion might alter: mixed line endings, a four-byte character, a long text,
// and an empty one, which must read back as empty text and not as the error for a clipboard
// without text.
TEST_F(desktop_commands, the_clipboard_round_trip_keeps_the_text_exactly) {
    for (const std::string& text : {std::string("line one\r\nline two\n"), std::string("emoji \xf0\x9f\x98\x80 é"),
                                    std::string(100000, 'x'), std::string()}) {
        EXPECT_EQ(call("copy_to_clipboard", {{"text", text}}), ok());
        EXPECT_EQ(call("read_clipboard"), ok(text));
    }
}

TEST_F(desktop_commands, clipboard_failures_are_the_plugins_texts) {
    // Nothing has been copied in this fixture yet, so the first read meets a clipboard without
    // text.
    EXPECT_EQ(call("read_clipboard"), fail(std::string(shell::k_clipboard_no_text)));
    f.fake->fail("clipboard.write", "Unknown error while interacting with the clipboard: refused");
    EXPECT_EQ(call("copy_to_clipboard", {{"text", "x"}}),
              fail("Unknown error while interacting with the clipboard: refused"));
    EXPECT_EQ(f.fake->clipboard_text(), std::nullopt) << "unchanged";
    // Text with a NUL character is read up to it.
    f.fake->set_clipboard_text(std::string("up to\0here", 10));
    // The length of 10 given above keeps the NUL and the word behind it in the stored string; only
    // the five characters before the NUL come back.
    EXPECT_EQ(call("read_clipboard"), ok("up to"));
}

TEST_F(desktop_commands, the_qr_code_command_answers_svg_or_the_encoders_text) {
    // Empty data is a valid input and still yields a drawing, whereas the 2332 characters below
    // exceed what the encoder takes.
    const json svg = call("generate_qr_code", {{"data", ""}});
    ASSERT_EQ(svg.at("ok"), true);
    EXPECT_NE(svg.at("value").get<std::string>().find("width=\"203\""), std::string::npos);
    EXPECT_EQ(call("generate_qr_code", {{"data", std::string(2332, 'a')}}), fail("data too long"));
}

TEST_F(desktop_commands, overlapping_tasks_each_get_their_own_answer) {
    auto main = f.fake->window("main");
    std::vector<std::shared_ptr<shell::fake::pending_reply>> replies;
    // All sixteen requests are posted before any reply is awaited, so that their tasks can
    // overlap.
    for (int i = 0; i < 16; ++i)
        replies.push_back(main.post(json{{"cmd", "generate_qr_code"},
                                         {"args", {{"data", "code " + std::to_string(i)}}},
                                         {"key", main.state().options.bridge_key}}
                                        .dump()));
    ASSERT_TRUE(f.fake->run_until(
        [&] { return std::all_of(replies.begin(), replies.end(), [](const auto& r) { return r->answered(); }); }));
    for (int i = 0; i < 16; ++i) {
        // Repeats the same data on its own and compares, so replies swapped between two requests
        // would show up as a different drawing.
        const json expected = call("generate_qr_code", {{"data", "code " + std::to_string(i)}});
        EXPECT_EQ(json::parse(*replies[i]->json), expected) << i;
    }
}

} // namespace
