// The deep-link plug-in: the command-line rule and get_current as a page
// sees it (the links' normal form: url_test.cpp).
#include "temp_desktop.hpp"

#include "shell/plugins/deep-link/deep_link_plugin.hpp"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;

// One start of the program: args begins with the program's own name, and current is what
// get_current must answer, either null or an array holding the link.
struct command_line_case {
    const char* name;
    std::vector<std::string> args;
    json current;
};

class start_link_test : public ::testing::TestWithParam<command_line_case> {};

TEST_P(start_link_test, get_current_answers_the_one_accepted_link) {
    const auto& c = GetParam();
    zorvu::testing::temp_desktop desk;
    // The command line is set in the callback handed to desk.app, because the app has already been
    // launched when that call returns.
    auto f = desk.app([&](shell::fake::platform& p) { p.set_command_line(c.args); });
    ASSERT_TRUE(f.launched);
    EXPECT_EQ(f.fake->window("main").invoke("plugin:deep-link|get_current"),
              (json{{"ok", true}, {"value", c.current}}));
}

INSTANTIATE_TEST_SUITE_P(
    command_lines, start_link_test,
    ::testing::Values(
        command_line_case{"no_argument", {"zorvu"}, nullptr},
        command_line_case{"sign_in_link", {"zorvu", "zorvu://auth?code=abc"}, json{"zorvu://auth?code=abc"}},
        command_line_case{"capital_scheme", {"zorvu", "ZORVU://x?code=1"}, json{"zorvu://x?code=1"}},
        command_line_case{"two_arguments", {"zorvu", "zorvu://auth?code=abc", "zorvu://auth?code=def"}, nullptr},
        command_line_case{"link_after_a_flag", {"zorvu", "--verbose", "zorvu://auth?code=abc"}, nullptr},
        command_line_case{"https", {"zorvu", "https://example.com/?code=1"}, nullptr},
        command_line_case{"another_scheme", {"zorvu", "zorvux://auth?code=1"}, nullptr},
        command_line_case{"not_a_url", {"zorvu", "code=1"}, nullptr},
        command_line_case{"empty_argument", {"zorvu", ""}, nullptr}, command_line_case{"nothing_at_all", {}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(deep_link, schemes_in_the_settings_must_be_custom_scheme_names) {
    // Braces make a one-element array and parentheses a plain string, so the last entry tests a
    // scheme given without a list. The others are lists with a bad element: https, a name with a
    // space, and a number.
    for (const json& schemes : {json{"https"}, json{"zor vu"}, json{1}, json("zorvu")}) {
        auto f = zorvu::testing::make_fake_app(
            {.edit_config = [&](json& cfg) { cfg["plugins"]["deep-link"]["desktop"]["schemes"] = schemes; }});
        ASSERT_FALSE(f.launched) << schemes.dump();
        EXPECT_EQ(f.launched.err().message, "plug-in deep-link: deep-link: `desktop.schemes` must list scheme names");
    }
}

} // namespace
