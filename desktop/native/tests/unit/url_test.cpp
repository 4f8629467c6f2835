// URLs the two ways the host reads them, from one table: as an https URL
// the http plug-in may fetch (its normal form), and as a link of a custom
// scheme the deep-link plug-in takes (its normal text). Both read the text
// through one splitter, so every text is read both ways.
#include "shell/plugins/deep-link/url.hpp"
#include "shell/plugins/http/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace {

using shell::plugins::deep_link::parse_custom_url;
using shell::plugins::http::parse_https_url;

struct url_case {
    const char* text;
    // As an https URL: its authority() then its target(), or null when it is
    // not one the client sends; `ip` whether its host is an address.
    const char* https;
    // As a link of a custom scheme: its normal text, or null when it is not one.
    const char* custom;
    bool ip = false;
};

std::ostream& operator<<(std::ostream& out, const url_case& c) { return out << c.text; }

class url_test : public ::testing::TestWithParam<url_case> {};

TEST_P(url_test, reads_as_an_https_url_and_as_a_custom_link) {
    const auto& c = GetParam();
    const auto https = parse_https_url(c.text);
    if (c.https) {
        ASSERT_TRUE(https) << "as https";
        EXPECT_EQ(https->authority() + https->target(), c.https);
        // The query is kept as it came, with its '?'.
        const std::string_view text(c.text);
        EXPECT_EQ(https->query, text.substr(std::min(text.find('?'), text.size())));
        EXPECT_EQ(https->ip_literal, c.ip);
    } else {
        EXPECT_FALSE(https) << "as https: " << https->authority() << https->target();
    }
    const auto custom = parse_custom_url(c.text);
    if (c.custom) {
        ASSERT_TRUE(custom) << "as a custom link";
        EXPECT_EQ(custom->href, c.custom);
    } else {
        EXPECT_FALSE(custom) << "as a custom link: " << custom->href;
    }
}

INSTANTIATE_TEST_SUITE_P(
    texts, url_test,
    ::testing::Values(
        // https: the host in lower case, the port when not 443, dot segments
        // resolved (a final one leaves its '/'), the query as it came.
        url_case{"HTTPS://LocalHost:8443/a/./b/../c/%2E%2e/d?x=/../&y", "localhost:8443/a/d?x=/../&y", nullptr},
        url_case{"https://h.example", "h.example/", nullptr},
        url_case{"https://h.example:443/x/..", "h.example/", nullptr},
        url_case{"https://h.example:443/x/.", "h.example/x/", nullptr},
        url_case{"https://h.example/x/y/..", "h.example/x/", nullptr},
        url_case{"https://[::1]:9/o", "[::1]:9/o", nullptr, true},
        url_case{"https://127.0.0.1/o", "127.0.0.1/o", nullptr, true},
        url_case{"https://example.com", "example.com/", nullptr}, // a special scheme: not a custom link
        // Not what a browser writes out as an https URL.
        url_case{"HTTPS://LocalHost:8443/a/./b/../c/%2E%2e/d?x=%2F&y#", nullptr, nullptr}, // a fragment
        url_case{"https://h:0/", nullptr, nullptr}, url_case{"https://h:65536/", nullptr, nullptr},
        url_case{"https://h:/", nullptr, nullptr}, url_case{"https://h:x/", nullptr, nullptr},
        url_case{"https://h/a b", nullptr, nullptr}, url_case{"https://h/a\\b", nullptr, nullptr},
        url_case{"https://h/%zz", nullptr, nullptr}, url_case{"https://h/%4", nullptr, nullptr},
        url_case{"https://0x7f.1/", nullptr, nullptr}, url_case{"https://127.1/", nullptr, nullptr},
        url_case{"https://h_h/", nullptr, nullptr}, url_case{"https://[::1/", nullptr, nullptr},
        url_case{"https://[zz]/", nullptr, nullptr}, url_case{"ftp://h/", nullptr, nullptr},
        url_case{"https:h/x", nullptr, nullptr}, url_case{"https://h/\xc3\xa9", nullptr, nullptr},
        // Custom links: the scheme in lower case, spaces and controls around
        // trimmed, tabs and newlines dropped, dot segments resolved, the port
        // without leading zeros, what a part may not hold percent-encoded.
        url_case{"zorvu://auth?code=abc123", nullptr, "zorvu://auth?code=abc123"},
        url_case{"ZORVU://x?code=1", nullptr, "zorvu://x?code=1"},
        url_case{"Zorvu://Host/Path", nullptr, "zorvu://Host/Path"},
        url_case{"  zorvu://x?code=1\n", nullptr, "zorvu://x?code=1"},
        url_case{"zorvu://x?co\tde=1", nullptr, "zorvu://x?code=1"},
        url_case{"zorvu://x/a/./b/../c", nullptr, "zorvu://x/a/c"},
        url_case{"zorvu://x/a/%2E%2e", nullptr, "zorvu://x/"},
        url_case{"zorvu://x/a b?c d#e f", nullptr, "zorvu://x/a%20b?c%20d#e%20f"},
        url_case{"zorvu://x?q=\"<>\"", nullptr, "zorvu://x?q=%22%3C%3E%22"},
        url_case{"zorvu://x/\xc3\xa9", nullptr, "zorvu://x/%C3%A9"},
        url_case{"zorvu://h:0080/p", nullptr, "zorvu://h:80/p"}, url_case{"zorvu://h:/p", nullptr, "zorvu://h/p"},
        url_case{"zorvu://user:pa ss@h", nullptr, "zorvu://user:pa%20ss@h"},
        url_case{"zorvu://a@b@h", nullptr, "zorvu://a%40b@h"}, // the last '@' ends the user info
        url_case{"zorvu://h", nullptr, "zorvu://h"}, url_case{"zorvu:///x", nullptr, "zorvu:///x"},
        url_case{"zorvu:p?c=1", nullptr, "zorvu:p?c=1"}, url_case{"zorvu:", nullptr, "zorvu:"},
        url_case{"zorvu:/x//y", nullptr, "zorvu:/x//y"}, url_case{"zorvu:/.//y", nullptr, "zorvu:/.//y"},
        // Not a custom link.
        url_case{"zorvu://a b/", nullptr, nullptr}, url_case{"zorvu://h:99999", nullptr, nullptr},
        url_case{"zorvu://h:8x", nullptr, nullptr}, url_case{"zorvu://:80", nullptr, nullptr},
        url_case{"zorvu://u@", nullptr, nullptr}, url_case{"zorvu://h|x", nullptr, nullptr},
        url_case{"zorvu://[::1]/", nullptr, nullptr},
        // Not a URL at all.
        url_case{"not a url", nullptr, nullptr}, url_case{"zorvu", nullptr, nullptr},
        url_case{"1zorvu://x", nullptr, nullptr}, url_case{"://x", nullptr, nullptr}, url_case{"", nullptr, nullptr}));

} // namespace
