// The deep-link plug-in: URL normalisation and the command-line rule, and
// get_current as a page sees it.
#include "temp_desktop.hpp"

#include "shell/plugins/deep-link/deep_link_plugin.hpp"
#include "shell/plugins/deep-link/url.hpp"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;
using shell::plugins::deep_link::parse_custom_url;

struct url_case {
    const char* text;
    const char* href; // null: not a URL of a custom scheme
};

class custom_url_test : public ::testing::TestWithParam<url_case> {};

TEST_P(custom_url_test, normalises_as_the_url_parser_does) {
    const auto c = GetParam();
    const auto parsed = parse_custom_url(c.text);
    if (!c.href) {
        EXPECT_FALSE(parsed) << c.text << " -> " << (parsed ? parsed->href : "");
        return;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->href, c.href);
}

INSTANTIATE_TEST_SUITE_P(
    texts, custom_url_test,
    ::testing::Values(url_case{"zorvu://auth?code=abc123", "zorvu://auth?code=abc123"},
                      url_case{"ZORVU://x?code=1", "zorvu://x?code=1"},
                      url_case{"Zorvu://Host/Path", "zorvu://Host/Path"},
                      url_case{"  zorvu://x?code=1\n", "zorvu://x?code=1"},
                      url_case{"zorvu://x?co\tde=1", "zorvu://x?code=1"},
                      url_case{"zorvu://x/a/./b/../c", "zorvu://x/a/c"},
                      url_case{"zorvu://x/a/%2E%2e", "zorvu://x/"},
                      url_case{"zorvu://x/a b?c d#e f", "zorvu://x/a%20b?c%20d#e%20f"},
                      url_case{"zorvu://x?q=\"<>\"", "zorvu://x?q=%22%3C%3E%22"},
                      url_case{"zorvu://x/\xc3\xa9", "zorvu://x/%C3%A9"},
                      url_case{"zorvu://h:0080/p", "zorvu://h:80/p"},
                      url_case{"zorvu://h:/p", "zorvu://h/p"},
                      url_case{"zorvu://user:pa ss@h", "zorvu://user:pa%20ss@h"},
                      url_case{"zorvu://h", "zorvu://h"},
                      url_case{"zorvu:///x", "zorvu:///x"},
                      url_case{"zorvu:p?c=1", "zorvu:p?c=1"},
                      url_case{"zorvu:", "zorvu:"},
                      url_case{"zorvu:/x//y", "zorvu:/x//y"},
                      url_case{"zorvu:/.//y", "zorvu:/.//y"},
                      url_case{"https://example.com", nullptr}, // a special scheme: not a custom URL
                      url_case{"not a url", nullptr},
                      url_case{"zorvu", nullptr},
                      url_case{"1zorvu://x", nullptr},
                      url_case{"://x", nullptr},
                      url_case{"", nullptr},
                      url_case{"zorvu://a b/", nullptr},
                      url_case{"zorvu://h:99999", nullptr},
                      url_case{"zorvu://h:8x", nullptr},
                      url_case{"zorvu://:80", nullptr},
                      url_case{"zorvu://u@", nullptr},
                      url_case{"zorvu://h|x", nullptr},
                      url_case{"zorvu://[::1]/", nullptr}));

struct command_line_case {
    const char* name;
    std::vector<std::string> args;
    json current;
};

class start_link_test : public ::testing::TestWithParam<command_line_case> {};

TEST_P(start_link_test, get_current_answers_the_one_accepted_link) {
    const auto& c = GetParam();
    zorvu::testing::temp_desktop desk;
    auto f = desk.app([&](shell::fake::platform& p) { p.set_command_line(c.args); });
    ASSERT_TRUE(f.launched);
    EXPECT_EQ(f.fake->window("main").invoke("plugin:deep-link|get_current"), (json{{"ok", true}, {"value", c.current}}));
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
        command_line_case{"empty_argument", {"zorvu", ""}, nullptr},
        command_line_case{"nothing_at_all", {}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(deep_link, schemes_in_the_settings_must_be_custom_scheme_names) {
    for (const json& schemes : {json{"https"}, json{"zor vu"}, json{1}, json("zorvu")}) {
        auto f = zorvu::testing::make_fake_app({.edit_config = [&](json& cfg) {
            cfg["plugins"]["deep-link"]["desktop"]["schemes"] = schemes;
        }});
        ASSERT_FALSE(f.launched) << schemes.dump();
        EXPECT_EQ(f.launched.err().message, "plug-in deep-link: deep-link: `desktop.schemes` must list scheme names");
    }
}

} // namespace
