/*
 * Checks the parts of object storage that read request headers or digest bodies: checksums, byte
 * ranges, conditional requests and stored metadata. Most tests walk a table of header values and
 * compare the outcome. The parsers are plain functions, so the rows don't depend on each other;
 * only running_checksum carries state from call to call.
 */
#include "storage/checksums.hpp"
#include "storage/conditions.hpp"
#include "storage/metadata.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace zorvu;
using namespace zorvu::storage;

namespace {} // namespace

TEST(object_checksums, crcs_give_their_check_values_whole_or_in_pieces) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32_ieee(0, check.data(), check.size()), 0xcbf43926u);
    EXPECT_EQ(crc32_castagnoli(0, check.data(), check.size()), 0xe3069283u);
    // Longer than the 8-byte steps, split at every point.
    std::string text;
    // The product is taken modulo 26 before it is added, so it is 0 for even i and 13 for odd i:
    // the text alternates "a" and "n".
    for (int i = 0; i < 100; ++i) text += char('a' + i * 13 % 26);
    const auto ieee = crc32_ieee(0, text.data(), text.size());
    const auto castagnoli = crc32_castagnoli(0, text.data(), text.size());
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        // The checksum of the first piece is passed as the start value for the second. Cuts at 0
        // and 100 leave one piece empty, which must not change the value.
        EXPECT_EQ(crc32_ieee(crc32_ieee(0, text.data(), cut), text.data() + cut, text.size() - cut), ieee) << cut;
        EXPECT_EQ(crc32_castagnoli(crc32_castagnoli(0, text.data(), cut), text.data() + cut, text.size() - cut),
                  castagnoli)
            << cut;
    }
    // Fed as "1234" and "56789", it has to end at the same 0xe3069283 as the single call above.
    running_checksum c(checksum_algorithm::crc32c);
    c.update(check.data(), 4);
    c.update(check.data() + 4, 5);
    EXPECT_EQ(c.final_bytes(), std::string("\xe3\x06\x92\x83", 4)); // big-endian, as the header's base64 carries it
}

TEST(object_ranges, one_range_is_served_and_every_other_form_ignored_or_unsatisfiable) {
    using k = byte_range::kind;
    struct row {
        const char* header;
        std::uint64_t size;
        k outcome;
        std::uint64_t first, length;
    };
    // For 10 bytes, "-3" means the last three, so 7 to 9, and "-30" is cut to all ten. An end too
    // large for 64 bits is cut to the last byte, giving 5 to 9, while a start that large is
    // unsatisfiable. Malformed, reversed or multiple ranges count as no range at all, so the whole
    // object is served.
    const row rows[] = {
        {"bytes=0-0", 10, k::part, 0, 1},
        {"bytes=2-", 10, k::part, 2, 8},
        {"bytes=-3", 10, k::part, 7, 3},
        {"bytes=-30", 10, k::part, 0, 10},
        {"bytes=5-99999999999999999999999", 10, k::part, 5, 5},
        {"BYTES=1-2", 10, k::part, 1, 2},
        {"bytes=10-", 10, k::unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 10, k::unsatisfiable, 0, 0},
        {"bytes=-0", 10, k::unsatisfiable, 0, 0},
        {"bytes=0-", 0, k::unsatisfiable, 0, 0},
        {"bytes=-1", 0, k::unsatisfiable, 0, 0},
        {"bytes=3-2", 10, k::whole, 0, 0},
        {"bytes=0-1,3-4", 10, k::whole, 0, 0},
        {"bytes=1", 10, k::whole, 0, 0},
        {"bytes=-", 10, k::whole, 0, 0},
        {"bytes=+1-2", 10, k::whole, 0, 0},
        {"bytes=1-+2", 10, k::whole, 0, 0},
        {"lines=1-2", 10, k::whole, 0, 0},
        {"", 10, k::whole, 0, 0},
    };
    for (auto& r : rows) {
        auto got = parse_range(r.header, r.size);
        EXPECT_EQ(int(got.outcome), int(r.outcome)) << r.header;
        // The zeros in the other rows are fillers; first and length mean something only for a
        // part.
        if (r.outcome != k::part) continue;
        EXPECT_EQ(got.first, r.first) << r.header;
        EXPECT_EQ(got.length, r.length) << r.header;
    }
}

TEST(object_conditions, http_dates_read_in_all_three_forms_and_nothing_else) {
    for (const char* date :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(parse_http_date(date), std::optional<std::int64_t>(784111777)) << date;
    for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT trailing", "Sun, 06 Nov 1994 08:49:37",
                            "1994-11-06T08:49:37Z"})
        EXPECT_FALSE(parse_http_date(bad)) << bad;
}

TEST(object_conditions, entity_tag_lists_compare_strongly_for_match_and_weakly_for_none_match) {
    const object_validators object{"\"abc\"", 784111777};
    using k = precondition::kind;
    struct row {
        const char* name;
        const char* value;
        k outcome;
    };
    // A weak tag fails If-Match but counts as equal for If-None-Match. In "a,b" the comma lies
    // within the quotes and must not split the tag. The dates sit on or one second before the
    // object's own time, to show on which side equality falls.
    const row rows[] = {
        {"If-Match", "\"abc\"", k::proceed},
        {"If-Match", "\"x\" , \"abc\"", k::proceed},
        {"If-Match", "\"a,b\", \"abc\"", k::proceed},
        {"If-Match", "W/\"abc\"", k::failed},
        {"If-Match", "abc", k::failed},
        {"If-Match", "\"abc", k::failed},
        {"If-None-Match", "W/\"abc\"", k::not_modified},
        {"If-None-Match", "\"x\", *", k::not_modified},
        {"If-None-Match", "\"abcd\"", k::proceed},
        {"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT", k::failed},
        {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", k::not_modified},
        {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT", k::proceed},
    };
    for (auto& r : rows) {
        boost::beast::http::fields h;
        h.set(r.name, r.value);
        EXPECT_EQ(int(evaluate_preconditions(h, object).outcome), int(r.outcome)) << r.name << ": " << r.value;
    }
    EXPECT_TRUE(if_range_holds("\"abc\"", object));
    EXPECT_TRUE(if_range_holds("Sun, 06 Nov 1994 08:49:37 GMT", object));
    EXPECT_FALSE(if_range_holds("W/\"abc\"", object));
    // A date one second later than the object's is refused, so If-Range wants the exact time and
    // not merely one that isn't older.
    EXPECT_FALSE(if_range_holds("Sun, 06 Nov 1994 08:49:38 GMT", object));
}

TEST(object_metadata, headers_read_back_exactly_with_their_names_in_lower_case) {
    api_request req;
    req.headers.insert("X-Amz-Meta-Colon", "a: b\tc");
    // insert() keeps both fields, where set() would replace the first; they come back joined as
    // "1,2".
    req.headers.insert("x-amz-meta-twice", "1");
    req.headers.insert("x-amz-meta-twice", "2");
    req.headers.insert("Content-Disposition", "attachment; filename=\"a:b.txt\"");
    // These three must not come back: a prefix with no name after it, an x-amz header that is not
    // metadata, and the content type.
    req.headers.insert("x-amz-meta-", "no name");
    req.headers.insert("x-amz-date", "20240101T000000Z");
    req.headers.insert("Content-Type", "text/plain");
    std::string text;
    // An empty result means accepted. On refusal it holds the response, whose body is looked at
    // below.
    ASSERT_FALSE(read_upload_metadata(req, text));
    auto headers = metadata_headers(text);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"x-amz-meta-colon", "a: b\tc"},
        {"x-amz-meta-twice", "1,2"},
        {"content-disposition", "attachment; filename=\"a:b.txt\""},
    };
    EXPECT_EQ(headers, expected);

    // The bound counts names (without the prefix) and values.
    api_request at_bound, over;
    // The name "k" counts as 1, so max - 1 bytes of value land exactly on the bound and max bytes
    // go one over.
    at_bound.headers.insert("x-amz-meta-k", std::string(k_max_user_metadata - 1, 'v'));
    over.headers.insert("x-amz-meta-k", std::string(k_max_user_metadata, 'v'));
    EXPECT_FALSE(read_upload_metadata(at_bound, text));
    auto refused = read_upload_metadata(over, text);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->body.find("<Code>MetadataTooLarge</Code>"), std::string::npos);
}
