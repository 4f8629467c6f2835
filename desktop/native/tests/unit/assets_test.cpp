/*
 * Follows the embedded page files from their brotli streams to the answer a web view receives.
 * embedded_assets decodes a stream by exact path, asset_server picks the path through its
 * fallbacks and keeps what was decoded, and for a page apply_csp fills in nonces and writes the
 * matching policy header. The tests take these layers in that order, with percent decoding on the
 * way. Table tests run on a small fixture and on the real front end, while the server tests use
 * the fixture or a provider written in the test.
 */
#include "support.hpp"

#include "shell/core/asset_server.hpp"
#include "shell/core/assets.hpp"
#include "shell/core/csp.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

// Writes a hash the way a policy lists it, quotes included. SHA-256 gives 32 bytes, which are 44
// characters in base64; EVP_EncodeBlock also writes a closing zero but leaves it out of its count,
// so 45 of the 64 bytes are used.
std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    unsigned char b64[64] = {};
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(size));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The length is tested first because the subtraction is unsigned: with a suffix longer than the
// text it would wrap round and substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Both the fixture table and the table of the real front end.
class asset_table_test : public ::testing::TestWithParam<const shell::asset_table_data*> {};

// Three views of an asset must agree: the stream decoded directly, the size the table states and
// the bytes get() returns.
TEST_P(asset_table_test, every_stream_decodes_to_its_served_size_with_a_22_bit_window) {
    const shell::embedded_assets assets(*GetParam());
    const auto entries = assets.entries();
    ASSERT_FALSE(entries.empty());
    for (const auto& e : entries) {
        SCOPED_TRACE(std::string(e.path));
        EXPECT_EQ(shell::brotli_window_bits(e.stream), 22);
        const auto decoded = shell::brotli_decode(e.stream, e.stream.size());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), assets.served_size(e.path));
        // Compares two optionals, so a get() that finds nothing fails here without being
        // dereferenced.
        EXPECT_EQ(assets.get(e.path), decoded);
    }
}

// Hashes the decoded scripts anew, so a script changed without its listed hash is caught here; a
// browser would refuse a script whose hash does not match.
TEST_P(asset_table_test, lists_one_script_hash_per_script_in_path_order) {
    const shell::embedded_assets assets(*GetParam());
    std::vector<std::string> expected;
    std::vector<std::string> scripts;
    for (const auto& e : assets.entries())
        if (ends_with(e.path, ".js")) scripts.emplace_back(e.path);
    // The lists are compared in order, so the paths are sorted before hashing, whatever order
    // entries() has.
    std::sort(scripts.begin(), scripts.end());
    for (const auto& path : scripts) expected.push_back(sha256_source(*assets.get(path)));
    std::vector<std::string> listed;
    for (const auto& h : assets.page_hashes("/index.html")) {
        EXPECT_EQ(h.kind, shell::csp_hash_kind::script);
        // 8 characters of "'sha256-", 44 of base64 and the closing quote make 53.
        EXPECT_EQ(h.source.size(), 53u);
        listed.emplace_back(h.source);
    }
    EXPECT_EQ(listed, expected);
    // Without this a table with no scripts and no hashes would pass, as two empty lists are equal.
    EXPECT_FALSE(scripts.empty());
}

// The table itself knows no fallback: "/" and a path with a trailing slash miss here, and it is
// the server that leads them to a file.
TEST_P(asset_table_test, looks_up_exact_paths_only) {
    const shell::embedded_assets assets(*GetParam());
    EXPECT_TRUE(assets.get("/index.html"));
    EXPECT_TRUE(assets.get("/logo.png"));
    for (const char* miss : {"/Index.html", "index.html", "/index.html/", "/index.htm", "/", ""})
        EXPECT_FALSE(assets.get(miss)) << miss;
}

// The names go by position, so the fixture must stay first in the list of values.
INSTANTIATE_TEST_SUITE_P(tables, asset_table_test, ::testing::Values(&zorvu_fixture_assets, &zorvu_frontend_assets),
                         [](const auto& info) { return info.index == 0 ? "fixture" : "frontend"; });

// Half a stream must not come back as half a file, and a whole stream followed by one more byte
// must be refused too, although everything before that byte decodes.
TEST(brotli, damaged_or_trailing_streams_do_not_decode) {
    const shell::embedded_assets assets(zorvu_fixture_assets);
    auto entries = assets.entries();
    ASSERT_FALSE(entries.empty());
    // A copy, since the entry belongs to the table; both kinds of damage start from these good
    // bytes.
    std::vector<std::uint8_t> stream(entries[0].stream.begin(), entries[0].stream.end());
    auto truncated = stream;
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(shell::brotli_decode(truncated, 0));
    auto trailing = stream;
    trailing.push_back(0);
    EXPECT_FALSE(shell::brotli_decode(trailing, 0));
}

// The fallback chain: the path, path.html, path/index.html, then the page.
struct serve_case {
    // request is what the page asks for, answered_by the path in the table that the server ends
    // at.
    const char* request;
    const char* answered_by;
    const char* content_type;
};

class asset_server_test : public ::testing::TestWithParam<serve_case> {
protected:
    // Must stay above server: members are initialised in the order they are declared, and the
    // server is built from the assets.
    shell::embedded_assets assets{zorvu_fixture_assets};
    shell::asset_server server{assets, {{"default-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}}, true};
};

// Only a page carries a policy, so a header on a script or an image fails as much as a page
// without one. err() is evaluated only if the assertion fails.
TEST_P(asset_server_test, answers_through_the_fallback_chain) {
    const auto c = GetParam();
    auto served = server.serve(c.request);
    ASSERT_TRUE(served) << served.err().message;
    EXPECT_EQ(served->path, c.answered_by);
    EXPECT_EQ(served->content_type, c.content_type);
    EXPECT_EQ(served->csp.has_value(), ends_with(c.answered_by, ".html"));
}

// "/index" finds nothing as it stands and is answered on the next try, "/index.html". In
// "/%61ssets/main.js" the escape is an "a", so decoding comes before the lookup. A miss takes the
// content type of the page that answers it: "/assets/missing-module.js" comes back as text/html.
INSTANTIATE_TEST_SUITE_P(paths, asset_server_test,
                         ::testing::Values(serve_case{"/", "/index.html", "text/html"},
                                           serve_case{"", "/index.html", "text/html"},
                                           serve_case{"/index.html", "/index.html", "text/html"},
                                           serve_case{"/index", "/index.html", "text/html"},
                                           serve_case{"/assets/style.css", "/assets/style.css", "text/css"},
                                           serve_case{"/assets/style.css/", "/assets/style.css", "text/css"},
                                           serve_case{"/assets/main.js", "/assets/main.js", "text/javascript"},
                                           serve_case{"/logo.png", "/logo.png", "image/png"},
                                           serve_case{"/%61ssets/main.js", "/assets/main.js", "text/javascript"},
                                           // misses end at the page, with its policy header
                                           serve_case{"/Index.html", "/index.html", "text/html"},
                                           serve_case{"/settings", "/index.html", "text/html"},
                                           serve_case{"/assets/missing-module.js", "/index.html", "text/html"},
                                           serve_case{"/assets/%ff%fe.js", "/index.html", "text/html"},
                                           serve_case{"//", "/index.html", "text/html"}));

// With nothing to find, even the page at the end of the chain is missing. The error names the path
// that was asked for, not the last one tried.
TEST(asset_server, fails_when_the_table_has_no_page) {
    struct empty_provider final : shell::asset_provider {
        std::optional<std::vector<std::uint8_t>> get(std::string_view) const override { return std::nullopt; }
        std::vector<shell::stored_asset> entries() const override { return {}; }
        std::vector<shell::csp_hash> page_hashes(std::string_view) const override { return {}; }
    } empty;
    shell::asset_server server(empty, {}, true);
    auto served = server.serve("/x");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.err().message, "asset not found: /x");
}

// Every window's page asks for the same assets: each is decoded on its
// first request only, with the same bytes every time, and a page still
// gets a fresh nonce each time.
TEST(asset_server, decodes_each_asset_once) {
    struct counting_provider final : shell::asset_provider {
        shell::embedded_assets table{zorvu_fixture_assets};
        // mutable because get() is const in the interface and still has to count.
        mutable std::map<std::string, int, std::less<>> gets;
        std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
            // Counts lookups by path, those that find nothing included.
            ++gets[std::string(path)];
            return table.get(path);
        }
        std::vector<shell::stored_asset> entries() const override { return table.entries(); }
        std::vector<shell::csp_hash> page_hashes(std::string_view page) const override {
            return table.page_hashes(page);
        }
    } counted;
    const shell::asset_server server(counted, {{"default-src", "'self'"}}, true);
    std::optional<std::string> first_policy;
    for (int round = 0; round < 3; ++round) {
        // "/nowhere" is in no table and ends at the page, so it tests that a fallback uses the
        // kept page too.
        for (const std::string request : {"/assets/main.js", "/logo.png", "/", "/nowhere"}) {
            auto served = server.serve(request);
            ASSERT_TRUE(served) << request;
            // Read from the inner table, past the counter, so that the test's own lookups do not
            // add to the counts.
            const auto expected = counted.table.get(served->path);
            ASSERT_TRUE(expected);
            // The page is left out because its body carries a new nonce each time and cannot equal
            // the stored bytes.
            if (served->path != "/index.html") EXPECT_EQ(served->body, *expected) << request;
        }
        auto page = server.serve("/");
        ASSERT_TRUE(page && page->csp);
        // first_policy is replaced at the end of each round, so every page is compared with that
        // of the round before.
        if (first_policy) EXPECT_NE(*page->csp, *first_policy) << "the nonce was reused";
        first_policy = page->csp;
    }
    // The page is served three times a round, for "/", "/nowhere" and "/" again, so nine answers
    // in three rounds come from one lookup.
    EXPECT_EQ(counted.gets["/assets/main.js"], 1);
    EXPECT_EQ(counted.gets["/logo.png"], 1);
    EXPECT_EQ(counted.gets["/index.html"], 1);
}

// Bytes that are no valid UTF-8 become U+FFFD, which is EF BF BD: a lone FF, a C3 with nothing
// after it, and each of the three bytes of the surrogate. An escape that is not two hex digits,
// such as "%zz" or the cut-off "%4", stays as text.
TEST(percent_decode, replaces_invalid_utf8_and_keeps_bad_escapes) {
    EXPECT_EQ(shell::percent_decode("a%20b"), "a b");
    EXPECT_EQ(shell::percent_decode("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(shell::percent_decode("%ff"), "\xEF\xBF\xBD");
    EXPECT_EQ(shell::percent_decode("%C3"), "\xEF\xBF\xBD");
    EXPECT_EQ(shell::percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(shell::percent_decode("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // a surrogate
}

std::string nonce_in_page(const std::string& page) {
    std::smatch m;
    // The raw string needs its own delimiter, as the pattern contains a bracket followed by a
    // quote, which would end a plain one.
    const std::regex re(R"re(<style nonce="([0-9a-f]+)">)re");
    return std::regex_search(page, m, re) ? m[1].str() : "";
}

std::string nonce_in_header(const std::string& header) {
    std::smatch m;
    // [^;]* cannot cross into the next directive, so a nonce of script-src is never taken for the
    // one of style-src.
    const std::regex re(R"(style-src [^;]*'nonce-([0-9a-f]+)')");
    return std::regex_search(header, m, re) ? m[1].str() : "";
}

TEST(csp, every_page_load_gets_a_fresh_nonce_that_matches_its_header) {
    const shell::embedded_assets assets(zorvu_fixture_assets);
    auto cfg = zorvu::testing::built_in_config();
    std::map<std::string, std::string> policy;
    for (const auto& [k, v] : cfg["app"]["security"]["csp"].items()) policy[k] = v.get<std::string>();
    const shell::asset_server server(assets, policy, true);

    auto first = server.serve("/");
    // Both requests reach the same page, so a difference between the nonces comes from the load
    // and not from the file.
    auto second = server.serve("/index.html");
    ASSERT_TRUE(first && second);
    const std::string page1 = text_of(first->body), page2 = text_of(second->body);
    EXPECT_EQ(page1.find(shell::k_style_nonce_placeholder), std::string::npos);
    const auto n1 = nonce_in_page(page1), n2 = nonce_in_page(page2);
    // 32 hex digits stand for 16 bytes. It also rules out the empty string that nonce_in_page
    // returns when it finds none.
    EXPECT_EQ(n1.size(), 32u);
    EXPECT_NE(n1, n2);
    EXPECT_EQ(nonce_in_header(*first->csp), n1);
    EXPECT_EQ(nonce_in_header(*second->csp), n2);

    // The configured directives, then 'self', the nonce and the script hashes.
    const auto& header = *first->csp;
    EXPECT_NE(header.find("default-src 'self'"), std::string::npos);
    EXPECT_NE(header.find("connect-src 'self' https: http://localhost:* http://127.0.0.1:* wss:"), std::string::npos);
    EXPECT_NE(header.find("img-src 'self' data: https:"), std::string::npos);
    std::string scripts = "script-src 'self' 'unsafe-inline'";
    for (const auto& h : assets.page_hashes("/index.html")) scripts += " " + std::string(h.source);
    // The semicolon shows that the directive ends with the last hash, with no further source
    // behind it.
    EXPECT_NE(header.find(scripts + ";"), std::string::npos) << header;
    EXPECT_NE(header.find("style-src 'self' 'unsafe-inline' 'nonce-" + n1 + "'"), std::string::npos);
    // Semicolons only separate, so four of them mean five directives: connect-src, default-src,
    // img-src, script-src and style-src.
    EXPECT_EQ(std::count(header.begin(), header.end(), ';'), 4);
}

// The configured policy has only default-src, so script-src and style-src have to be created, each
// starting with 'self'. default-src keeps its 'none' untouched.
TEST(csp, each_placeholder_gets_its_own_nonce_and_self_is_added_once) {
    const std::string page = std::string("<style nonce=\"") + std::string(shell::k_style_nonce_placeholder) +
                             "\"></style><style nonce=\"" + std::string(shell::k_style_nonce_placeholder) +
                             "\"></style><script nonce=\"" + std::string(shell::k_script_nonce_placeholder) +
                             "\"></script>";
    // The kind decides where a hash goes: the first ends up in script-src, the second in
    // style-src.
    const std::vector<shell::csp_hash> hashes{{shell::csp_hash_kind::script, "'sha256-a'"},
                                              {shell::csp_hash_kind::style, "'sha256-b'"}};
    auto out = shell::apply_csp({{"default-src", "'none'"}}, page, hashes);
    const std::regex nonce_re("'nonce-([0-9a-f]{32})'");
    // Two style placeholders and one for a script give three nonces in the header.
    EXPECT_EQ(
        std::distance(std::sregex_iterator(out.header.begin(), out.header.end(), nonce_re), std::sregex_iterator()), 3);
    EXPECT_NE(out.header.find("default-src 'none'; script-src 'self' 'nonce-"), std::string::npos) << out.header;
    EXPECT_NE(out.header.find("' 'sha256-a'; style-src 'self' 'nonce-"), std::string::npos) << out.header;
    EXPECT_TRUE(out.header.ends_with("' 'sha256-b'")) << out.header;

    // Nothing to add: the policy stays as configured.
    auto plain = shell::apply_csp({{"img-src", "data:"}}, "<p>", {});
    // A page with no placeholder and no hashes gets no script-src or style-src, since adding them
    // would change what the configured policy allows.
    EXPECT_EQ(plain.header, "img-src data:");
}

} // namespace
