// generate_qr_code: the symbol read back by a scanner, the drawing's size
// rule and form, and the limits of the largest version.
#include "command_support.hpp"

#include "commands/qr_code.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

namespace {

using namespace zorvu::testing;

// Runs a shell command line; its standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

// The text a scanner reads from the drawing: rendered by rsvg-convert at
// three times its size, read by zbarimg.
std::optional<std::string> scan(const std::string& svg) {
    temp_dir dir;
    write_file(dir / "code.svg", svg);
    const std::string png = (dir / "code.png").string();
    if (!run("rsvg-convert -z 3 -o '" + png + "' '" + (dir / "code.svg").string() + "'")) return std::nullopt;
    auto text = run("zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + png + "' 2>/dev/null");
    if (text && !text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

int side_of(const std::string& svg) {
    std::smatch m;
    const std::regex re("<svg [^>]*width=\"([0-9]+)\"");
    return std::regex_search(svg, m, re) ? std::stoi(m[1]) : -1;
}

struct scan_case {
    const char* name;
    std::string data;
    int side; // 0: not checked
};

class qr_scan : public ::testing::TestWithParam<scan_case> {};

TEST_P(qr_scan, a_scanner_reads_the_data_back) {
    const auto& c = GetParam();
    const auto svg = zorvu::render_qr_svg(c.data);
    ASSERT_TRUE(svg) << svg.err().message;
    if (c.side) {
        EXPECT_EQ(side_of(*svg), c.side);
    }
    const auto read = scan(*svg);
    ASSERT_TRUE(read) << "zbarimg found no code";
    EXPECT_EQ(*read, c.data);
}

INSTANTIATE_TEST_SUITE_P(data, qr_scan,
                         ::testing::Values(
                             // The pairing payload with a UUID channel id: version 4, 5 px modules.
                             scan_case{"pairing_payload", "zorvu://p?c=123e4567-e89b-12d3-a456-426614174000", 205},
                             scan_case{"short", "hello", 203},
                             // Byte mode up to the last version: 2,331 letters, 177 modules of 2 px.
                             scan_case{"longest_text", std::string(2331, 'a'), 370},
                             scan_case{"longest_digits", std::string(5596, '7'), 370},
                             scan_case{"mixed_modes", "ABC123 https://example.com/?q=1&x=\"y\"", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(qr_code, the_empty_text_is_an_empty_version_1_symbol) {
    const auto svg = zorvu::render_qr_svg("");
    ASSERT_TRUE(svg) << svg.err().message;
    EXPECT_EQ(side_of(*svg), 203); // 21 + 8 modules of 7 px
    const auto read = scan(*svg);
    ASSERT_TRUE(read) << "zbarimg found no code";
    EXPECT_EQ(*read, "");
}

TEST(qr_code, data_that_fits_no_version_is_too_long) {
    for (const std::string& data : {std::string(2332, 'a'), std::string(5597, '7'), std::string(100000, 'x')}) {
        const auto svg = zorvu::render_qr_svg(data);
        ASSERT_FALSE(svg) << data.size();
        EXPECT_EQ(svg.err().message, "data too long");
    }
}

TEST(qr_code, the_document_is_one_line_of_black_squares_on_white) {
    const auto svg = zorvu::render_qr_svg("zorvu://p?c=1");
    ASSERT_TRUE(svg);
    EXPECT_EQ(svg->find('\n'), std::string::npos);
    const std::regex form(
        "<\\?xml version=\"1\\.0\" standalone=\"yes\"\\?>"
        "<svg xmlns=\"http://www\\.w3\\.org/2000/svg\" version=\"1\\.1\" width=\"203\" height=\"203\" "
        "viewBox=\"0 0 203 203\" shape-rendering=\"crispEdges\">"
        "<rect x=\"0\" y=\"0\" width=\"203\" height=\"203\" fill=\"#ffffff\"/>"
        "<path fill=\"#000000\" d=\"(M[0-9]+ [0-9]+h[0-9]+v7h-[0-9]+z)+\"/></svg>");
    EXPECT_TRUE(std::regex_match(*svg, form)) << *svg;
    // The quiet zone: the first square starts 4 modules in.
    EXPECT_NE(svg->find("d=\"M28 28h"), std::string::npos);
}

TEST(qr_code, the_size_rule_gives_at_least_200_pixels) {
    // Version 18 holds up to 560 bytes at level M; 561 need version 19.
    struct step {
        std::size_t bytes;
        int side;
    };
    for (const auto& s : {step{560, 291}, step{561, 202}}) {
        const auto svg = zorvu::render_qr_svg(std::string(s.bytes, 'z'));
        ASSERT_TRUE(svg);
        EXPECT_EQ(side_of(*svg), s.side) << s.bytes;
    }
}

TEST(qr_code, text_outside_ascii_goes_in_as_its_utf8_bytes) {
    const auto svg = zorvu::render_qr_svg("é ✓");
    ASSERT_TRUE(svg);
    const auto read = scan(*svg);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "é ✓");
}

} // namespace
