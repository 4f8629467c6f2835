// The shell plug-in's open (its rule, through the command) and the HTTP
// client that the scope lets reach nothing.
#include "temp_desktop.hpp"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;
using zorvu::testing::error_of;
using zorvu::testing::value_of;

// One row of the table: the text a page passes as `path`, and whether it reaches the desktop.
struct open_case {
    const char* value;
    bool opened;
};

class shell_open_test : public ::testing::TestWithParam<open_case> {};

TEST_P(shell_open_test, opens_only_what_the_rule_admits) {
    const auto c = GetParam();
    auto f = zorvu::testing::make_fake_app();
    const json reply = f.fake->window("receive").invoke("plugin:shell|open", {{"path", c.value}});
    if (c.opened) {
        value_of(reply);
        // The recorded text ends with the value exactly as given, so the address is not rewritten
        // on its way to the desktop.
        EXPECT_EQ(f.fake->opened(), std::vector<std::string>{std::string("open_url ") + c.value});
    } else {
        EXPECT_EQ(error_of(reply), std::string("argument at position 0 (`path`) failed the rule "
                                               "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+: ") +
                                       c.value);
        // A refused value is stopped before the desktop is called at all.
        EXPECT_TRUE(f.fake->opened().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(values, shell_open_test,
                         ::testing::Values(open_case{"https://example.com/help", true},
                                           open_case{"http://localhost:8080/x", true},
                                           open_case{"mailto:help@example.com", true}, open_case{"tel:0123456", true},
                                           open_case{"ftp://example.com/file", false},
                                           open_case{"file:///etc/passwd", false},
                                           open_case{"javascript:alert(1)", false}, open_case{"/usr/bin/xterm", false},
                                           open_case{"https://", false}));

TEST(shell_open, a_program_to_open_with_and_a_failing_desktop_are_reported) {
    auto f = zorvu::testing::make_fake_app();
    EXPECT_EQ(error_of(f.fake->window("receive").invoke("plugin:shell|open",
                                                        {{"path", "https://example.com"}, {"with", "firefox"}})),
              "invalid args `with` for command `plugin:shell|open`: opening with a named program is not supported");
    // From here on the address itself is admitted and the desktop call is what fails; its message
    // reaches the page unchanged.
    f.fake->fail("open_url", "no handler for https");
    EXPECT_EQ(error_of(f.fake->window("receive").invoke("plugin:shell|open", {{"path", "https://example.com"}})),
              "no handler for https");
}

TEST(http_client, every_request_is_refused_by_the_empty_scope) {
    auto f = zorvu::testing::make_fake_app();
    auto main = f.fake->window("main");
    // A public address, a local server and a file address get the same refusal, so neither scheme
    // nor host makes a difference.
    for (const char* url : {"https://example.com/", "http://localhost:8080/api", "file:///etc/passwd"}) {
        EXPECT_EQ(
            error_of(main.invoke("plugin:http|fetch",
                                 {{"clientConfig", {{"method", "GET"}, {"url", url}, {"headers", json::array()}}}})),
            std::string("url not allowed on the configured scope: ") + url);
    }
    // A refused fetch leaves no request behind, so an id that a page makes up is unknown here.
    EXPECT_EQ(error_of(main.invoke("plugin:http|fetch_send", {{"rid", 1}})), "no request with id 1");
    // The missing argument is reported by name, before there is an address to hold against the
    // scope.
    EXPECT_EQ(error_of(main.invoke("plugin:http|fetch", json::object())),
              "invalid args `clientConfig` for command `plugin:http|fetch`: missing required key clientConfig");
}

} // namespace
