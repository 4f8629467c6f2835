// The page commands of the clipboard-manager, notification and opener
// plug-ins, behind the permission check and the opener's scopes.
#include "command_support.hpp"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;
using namespace zorvu::testing;

class plugin_commands : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use f.fake
    // without testing the launch again.
    void SetUp() override { ASSERT_TRUE(f.launched) << f.launched.err().message; }
    // Sends the command as the page in the help window would, so what that window is permitted
    // decides the outcome. The reply is the JSON the page gets, to be compared with ok(...) or
    // fail(...).
    json call(std::string_view command, const json& args = json::object()) {
        return f.fake->window("help").invoke(command, args);
    }
    // The framework makes a new fixture object for each test, so the clipboard, the notifications
    // and the opened items start out empty.
    fake_app f = make_fake_app();
};

TEST_F(plugin_commands, clipboard_text_is_written_and_read) {
    // Has to come before the first write: a clipboard without text gives an error, not an empty
    // string.
    EXPECT_EQ(call("plugin:clipboard-manager|read_text"), fail(std::string(shell::k_clipboard_no_text)));
    EXPECT_EQ(call("plugin:clipboard-manager|write_text", {{"text", "a\nb"}}), ok());
    EXPECT_EQ(f.fake->clipboard_text(), "a\nb");
    EXPECT_EQ(call("plugin:clipboard-manager|read_text"), ok("a\nb"));
    // A wrong type is refused with a message that names the argument, the command and both types.
    // The number is not turned into text.
    EXPECT_EQ(call("plugin:clipboard-manager|write_text", {{"text", 3}}),
              fail("invalid args `text` for command `plugin:clipboard-manager|write_text`: expected a string, found "
                   "a number"));
    // The plug-in being usable does not open all its commands: reading and writing pass here,
    // clearing is stopped by the permission check.
    EXPECT_EQ(call("plugin:clipboard-manager|clear"),
              fail("Command plugin:clipboard-manager|clear not allowed by ACL"));
}

TEST_F(plugin_commands, notify_shows_with_the_product_name_when_untitled) {
    EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "T"}, {"body", "B"}}}}), ok());
    EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"body", "only a body"}}}}), ok());
    const auto shown = f.fake->notifications();
    // Counted before the failing calls further down, so exactly the two good ones are expected, in
    // the order they were sent.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "T");
    EXPECT_EQ(shown[1].title, "Zorvu");
    EXPECT_EQ(shown[1].body, "only a body");
    // Only the failure flag is compared, which leaves the wording of this error open.
    EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", 1}}}}).at("ok"), false);
    EXPECT_EQ(call("plugin:notification|is_permission_granted"), ok(true));
    EXPECT_EQ(call("plugin:notification|request_permission"), ok("granted"));
    // From here the fake desktop's notify reports this text, and the page must get it unchanged
    // although the arguments are valid.
    f.fake->fail("notify", "no server");
    EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "T"}}}}), fail("no server"));
}

struct opener_case {
    const char* name;
    std::string command;
    // The cases write {{"url", "..."}}, which the JSON library reads as an object with one key,
    // because the inner list is a pair that starts with a string.
    json args;
    std::optional<std::string> error; // else opened
    // The fake desktop's record: the operation, a space and its argument, such as "reveal /tmp".
    // Left empty where an error is expected.
    std::string opened;               // what the desktop was given
};

// plugin_commands already derives from ::testing::Test. TestWithParam would bring in that base a
// second time, so just the parameter interface is added.
class opener_scopes : public plugin_commands, public ::testing::WithParamInterface<opener_case> {};

TEST_P(opener_scopes, open_only_what_the_scopes_allow) {
    const auto& c = GetParam();
    const json reply = call(c.command, c.args);
    if (c.error) {
        EXPECT_EQ(reply, fail(*c.error));
        // The error reply alone would not prove that nothing was opened, so the desktop's record
        // is looked at as well.
        EXPECT_TRUE(f.fake->opened().empty());
        return;
    }
    EXPECT_EQ(reply, ok());
    // Comparing the whole list also catches an item opened twice.
    EXPECT_EQ(f.fake->opened(), std::vector<std::string>{c.opened});
}

// The fake desktop: home /home/fake, Downloads below it, temporary folder /tmp.
INSTANTIATE_TEST_SUITE_P(
    cases, opener_scopes,
    ::testing::Values(
        opener_case{"https",
                    "plugin:opener|open_url",
                    {{"url", "https://zorvu.example/help"}},
                    std::nullopt,
                    "open_url https://zorvu.example/help"},
        opener_case{"mailto",
                    "plugin:opener|open_url",
                    {{"url", "mailto:help@zorvu.example"}},
                    std::nullopt,
                    "open_url mailto:help@zorvu.example"},
        opener_case{"file_url",
                    "plugin:opener|open_url",
                    {{"url", "file:///etc/passwd"}},
                    "Not allowed to open url file:///etc/passwd",
                    ""},
        opener_case{"javascript_url",
                    "plugin:opener|open_url",
                    {{"url", "javascript:alert(1)"}},
                    "Not allowed to open url javascript:alert(1)",
                    ""},
        opener_case{"temp_file",
                    "plugin:opener|open_path",
                    {{"path", "/tmp/zorvu-recv-1-a.txt"}},
                    std::nullopt,
                    "open_path /tmp/zorvu-recv-1-a.txt"},
        opener_case{"downloads_file",
                    "plugin:opener|open_path",
                    {{"path", "/home/fake/Downloads/sub/a.pdf"}},
                    std::nullopt,
                    "open_path /home/fake/Downloads/sub/a.pdf"},
        opener_case{"documents_file",
                    "plugin:opener|open_path",
                    {{"path", "/home/fake/Documents/a.pdf"}},
                    "Not allowed to open path /home/fake/Documents/a.pdf",
                    ""},
        opener_case{"climbing_out",
                    "plugin:opener|open_path",
                    {{"path", "/tmp/../home/fake/.bashrc"}},
                    "Not allowed to open path /tmp/../home/fake/.bashrc",
                    ""},
        opener_case{
            "relative", "plugin:opener|open_path", {{"path", "tmp/a.txt"}}, "Not allowed to open path tmp/a.txt", ""},
        opener_case{"folded_inside",
                    "plugin:opener|open_path",
                    {{"path", "/tmp/a/../b.txt"}},
                    std::nullopt,
                    "open_path /tmp/b.txt"},
        opener_case{"reveal", "plugin:opener|reveal_item_in_dir", {{"path", "/tmp"}}, std::nullopt, "reveal /tmp"},
        opener_case{"reveal_missing",
                    "plugin:opener|reveal_item_in_dir",
                    {{"path", "/tmp/zorvu-no-such-item"}},
                    "No such file or directory (os error 2)",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The address is within the scopes, so the call gets as far as the desktop, and the error is the
// desktop's own rather than a refusal.
TEST_F(plugin_commands, the_openers_own_failure_is_passed_on) {
    f.fake->fail("open_url", "no browser");
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://a.example/"}}), fail("no browser"));
}

} // namespace
