/*
 * Checks the parsers that client text passes through: REST filters, ordering and column lists, URL
 * queries, timestamps, realtime frames, depth-limited JSON and media types. Each is called
 * directly, with no server or database. Most tests pair accepted spellings with near misses, and
 * where a parser explains a refusal, the code or the text is checked too. The deep JSON cases
 * belong together: parse_json sets the limit, and the realtime decoders must report it while still
 * naming the message.
 */
#include "core/clock.hpp"
#include "core/json_util.hpp"
#include "http/media_type.hpp"
#include "http/url.hpp"
#include "realtime/protocol.hpp"
#include "rest/filter.hpp"

#include <gtest/gtest.h>

using namespace zorvu;

TEST(rest_filter, only_equality_is_accepted) {
    struct row {
        const char* operand;
        bool ok;
        const char* value;
    };
    // The operand splits at its first dot only, so "eq.a.b" has the value "a.b".
    const row rows[] = {
        {"eq.abc", true, "abc"}, {"eq.", true, ""},       {"eq.a.b", true, "a.b"}, {"neq.abc", false, ""},
        {"gt.3", false, ""},     {"in.(1,2)", false, ""}, {"abc", false, ""},      {"", false, ""},
    };
    for (auto& r : rows) {
        std::string error;
        auto v = rest::parse_eq_operand(r.operand, error);
        EXPECT_EQ(v.has_value(), r.ok) << r.operand;
        if (v) EXPECT_EQ(*v, r.value);
        else EXPECT_FALSE(error.empty());
    }
}

TEST(rest_filter, comparisons_are_carried_out_others_refused_by_kind) {
    struct row {
        const char* operand;
        const char* code; // "" when carried out
        rest::compare_op op;
        const char* value_or_named;
    };
    using o = rest::compare_op;
    // PGRST127 marks an operator that is recognised but not carried out, PGRST100 text that is no
    // operator at all. Names are case-sensitive, so "Eq" falls into the second group. In refused
    // rows the op is a filler, and the last column is a piece the message must contain.
    const row rows[] = {
        {"eq.a.b", "", o::eq, "a.b"},
        {"neq.", "", o::neq, ""},
        {"gt.2026-12-17T10:00:00.123+00:00", "", o::gt, "2026-12-17T10:00:00.123+00:00"},
        {"gte.3", "", o::gte, "3"},
        {"lt.3", "", o::lt, "3"},
        {"lte.3", "", o::lte, "3"},
        {"like.*a*", "PGRST127", o::eq, "like"},
        {"in.(1,2)", "PGRST127", o::eq, "in"},
        {"is.null", "PGRST127", o::eq, "is"},
        {"not.eq.3", "PGRST127", o::eq, "not.eq.3"},
        {"fts(english).cat", "PGRST127", o::eq, "fts(english)"},
        {"eq(any).{1,2}", "PGRST127", o::eq, "eq(any)"},
        {"equals.3", "PGRST100", o::eq, "equals.3"},
        {"Eq.3", "PGRST100", o::eq, "Eq.3"},
        {"3", "PGRST100", o::eq, "(3)"},
        {"", "PGRST100", o::eq, "()"},
    };
    for (auto& r : rows) {
        auto got = rest::parse_comparison(r.operand);
        // The first character decides: a zero there ends the string at once, so the row has no
        // code and must parse.
        if (*r.code == 0) {
            ASSERT_TRUE(std::holds_alternative<rest::comparison>(got)) << r.operand;
            EXPECT_EQ(std::get<rest::comparison>(got).op, r.op) << r.operand;
            EXPECT_EQ(std::get<rest::comparison>(got).value, r.value_or_named) << r.operand;
        } else {
            ASSERT_TRUE(std::holds_alternative<rest::refusal>(got)) << r.operand;
            auto& refusal = std::get<rest::refusal>(got);
            EXPECT_EQ(refusal.code, r.code) << r.operand;
            EXPECT_NE(refusal.message.find(r.value_or_named), std::string::npos) << refusal.message;
        }
    }
}

TEST(rest_filter, order_terms_take_a_direction_then_nulls) {
    struct row {
        const char* text;
        std::vector<rest::order_term> terms; // empty: refused
        const char* code;
    };
    // Fields are column, descending, nulls first. With nothing said about nulls they come last
    // when ascending and first when descending, so "created_at.desc" gives true, true. The
    // direction must come before the nulls part, and each may appear once.
    const row rows[] = {
        {"created_at", {{"created_at", false, false}}, ""},
        {"created_at.desc", {{"created_at", true, true}}, ""},
        {"a.asc.nullsfirst,b.desc.nullslast", {{"a", false, true}, {"b", true, false}}, ""},
        {"a.nullsfirst", {{"a", false, true}}, ""},
        {"a.sideways", {}, "PGRST100"},
        {"a.nullsfirst.desc", {}, "PGRST100"},
        {"a.desc.asc", {}, "PGRST100"},
        {"a,", {}, "PGRST100"},
        {"", {}, "PGRST100"},
        {"content->v.desc", {}, "PGRST127"},
        {"devices(name).desc", {}, "PGRST127"},
    };
    for (auto& r : rows) {
        auto got = rest::parse_order(r.text);
        // An accepted order has at least one term, so an empty list can mark the refused rows.
        if (r.terms.empty()) {
            ASSERT_TRUE(std::holds_alternative<rest::refusal>(got)) << r.text;
            EXPECT_EQ(std::get<rest::refusal>(got).code, r.code) << r.text;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<std::vector<rest::order_term>>(got)) << r.text;
        auto& terms = std::get<std::vector<rest::order_term>>(got);
        ASSERT_EQ(terms.size(), r.terms.size()) << r.text;
        for (std::size_t i = 0; i < terms.size(); ++i) {
            EXPECT_EQ(terms[i].column, r.terms[i].column) << r.text;
            EXPECT_EQ(terms[i].descending, r.terms[i].descending) << r.text;
            EXPECT_EQ(terms[i].nulls_first, r.terms[i].nulls_first) << r.text;
        }
    }
}

TEST(rest_filter, select_items_beyond_column_names_are_refused) {
    // "id,nope" passes because only the form of each item is judged here. Whether a column exists
    // is for parse_select, which is given the known ones.
    for (const char* plain : {"*", "id,content", "id,nope"}) EXPECT_FALSE(rest::select_refusal(plain)) << plain;
    // Renames, casts, JSON paths and embedded tables share one code; aggregates have their own,
    // even behind a column name as in "file_size.sum()".
    const std::pair<const char*, const char*> refused[] = {
        {"id,sender:devices!sender_device_id(name,id)", "PGRST127"},
        {"name:id", "PGRST127"},
        {"id::text", "PGRST127"},
        {"content->v", "PGRST127"},
        {"count()", "PGRST123"},
        {"id,file_size.sum()", "PGRST123"},
    };
    for (auto& [text, code] : refused) {
        auto r = rest::select_refusal(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(r->code, code) << text;
    }
}

TEST(rest_filter, realtime_filter_names_a_column_and_an_equality) {
    std::string error;
    auto f = rest::parse_realtime_filter("receiver_device_id=eq.0b7c", error);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->column, "receiver_device_id");
    EXPECT_EQ(f->value, "0b7c");
    // Refused in turn: no operator, no column, an upper-case column, a column with a semicolon,
    // and a comparison other than equality.
    for (const char* bad : {"receiver_device_id", "=eq.x", "Receiver=eq.x", "a;drop=eq.x", "a=lt.x"})
        EXPECT_FALSE(rest::parse_realtime_filter(bad, error)) << bad;
}

TEST(rest_filter, select_lists_are_checked_against_the_columns) {
    const std::vector<std::string> known = {"id", "content", "name"};
    std::string unknown;
    // The star gives the known columns in their own order, while a named list keeps the order of
    // the request.
    EXPECT_EQ(*rest::parse_select("*", known, unknown), known);
    EXPECT_EQ(*rest::parse_select("content,id", known, unknown), (std::vector<std::string>{"content", "id"}));
    EXPECT_FALSE(rest::parse_select("id,secret", known, unknown));
    // On failure the out parameter holds the first column that was not found, for use in the
    // error.
    EXPECT_EQ(unknown, "secret");
    // The whole item is compared with the known names, so "name)--" doesn't pass for "name".
    EXPECT_FALSE(rest::parse_select("id,name)--", known, unknown));
    EXPECT_FALSE(rest::parse_select("", known, unknown));
}

TEST(query, decodes_parameters_and_refuses_bad_escapes) {
    auto q = http_util::parse_query("limit=20&offset=40&channel_id=a%2Bb&x=a+b&flag");
    ASSERT_TRUE(q);
    // An escaped %2B becomes a plus, while a bare plus becomes a space: "a%2Bb" gives "a+b" and
    // "a+b" gives "a b".
    EXPECT_EQ(*http_util::find_param(*q, "channel_id"), "a+b");
    EXPECT_EQ(*http_util::find_param(*q, "x"), "a b");
    EXPECT_EQ(*http_util::find_param(*q, "flag"), "");
    // Two hex digits must follow a percent sign. Here they are no hex digits, and in the next case
    // one is missing.
    EXPECT_FALSE(http_util::parse_query("a=%zz"));
    EXPECT_FALSE(http_util::parse_query("a=%4"));
}

TEST(query, encodes_all_but_the_unreserved_and_the_kept_characters) {
    // The last two bytes are one UTF-8 letter. They are escaped byte by byte, as %C3%A9, with
    // upper-case digits.
    const std::string text = "a-z_0.9~ /!*'()+&\xc3\xa9";
    EXPECT_EQ(http_util::percent_encode(text), "a-z_0.9~%20%2F%21%2A%27%28%29%2B%26%C3%A9");
    // The second argument lists characters to leave alone, so a path keeps its slashes. The
    // component form below leaves ! * ' ( ) as they are but escapes the slash.
    EXPECT_EQ(http_util::percent_encode(text, "/"), "a-z_0.9~%20/%21%2A%27%28%29%2B%26%C3%A9");
    EXPECT_EQ(http_util::percent_encode_component(text), "a-z_0.9~%20%2F!*'()%2B%26%C3%A9");
}

TEST(iso8601, parses_the_forms_clients_send) {
    std::int64_t ms = 0;
    ASSERT_TRUE(parse_iso8601("2024-05-01T10:00:00.123Z", ms));
    EXPECT_EQ(iso8601_ms(ms), "2024-05-01T10:00:00.123Z");
    // The offset is taken off: 12:00 at +02:00 is 10:00 UTC. With no fraction given, the
    // milliseconds print as 000.
    ASSERT_TRUE(parse_iso8601("2024-05-01T12:00:00+02:00", ms));
    EXPECT_EQ(iso8601_ms(ms), "2024-05-01T10:00:00.000Z");
    // A time without a zone is refused rather than taken as UTC, and so is anything after the Z.
    for (const char* bad :
         {"yesterday", "2024-05-01", "2024-13-01T00:00:00Z", "2024-05-01T10:00:00", "2024-05-01T10:00:00Zjunk"})
        EXPECT_FALSE(parse_iso8601(bad, ms)) << bad;
}

TEST(realtime_protocol, decodes_text_and_binary_broadcast_frames) {
    auto t = realtime::decode_text(R"(["1","2","realtime:room","phx_join",{"config":{}}])");
    ASSERT_EQ(t.error, realtime::decode_error::none);
    EXPECT_EQ(t.msg.topic, "realtime:room");
    EXPECT_EQ(t.msg.event, "phx_join");
    EXPECT_EQ(realtime::decode_text("not json").error, realtime::decode_error::not_json);
    // Four elements where five are needed, then a numeric join ref where a string is needed: both
    // are JSON, so the error is the shape.
    EXPECT_EQ(realtime::decode_text(R"(["1","2","t","e"])").error, realtime::decode_error::bad_shape);
    EXPECT_EQ(realtime::decode_text(R"([1,"2","t","e",{}])").error, realtime::decode_error::bad_shape);

    // kind 3, lengths of join_ref "1", ref "2", topic "realtime:t", event "pulse", no metadata, JSON payload.
    std::string frame;
    // Seven header bytes come first, then the strings with no separators. Their lengths 1, 1, 10
    // and 5 add up to the 17 characters of "12realtime:tpulse", and the payload begins at byte 24.
    frame += char(3);
    frame += char(1);
    frame += char(1);
    frame += char(10);
    frame += char(5);
    frame += char(0);
    frame += char(1);
    frame += "12realtime:tpulse";
    frame += R"({"device_id":"d"})";
    auto b = realtime::decode_binary(frame);
    ASSERT_EQ(b.error, realtime::decode_error::none);
    EXPECT_EQ(b.msg.topic, "realtime:t");
    // The decoded event is always "broadcast" for this frame; the sender's "pulse" moves into the
    // payload, as in the text form.
    EXPECT_EQ(b.msg.event, "broadcast");
    EXPECT_EQ(b.msg.payload["event"], "pulse");
    EXPECT_EQ(b.msg.payload["payload"]["device_id"], "d");
    // Nine bytes hold the header and both refs, but the announced topic is cut off.
    EXPECT_EQ(realtime::decode_binary(frame.substr(0, 9)).error, realtime::decode_error::bad_binary);
    // Byte 6 tells the payload's encoding. At 0 the payload is not JSON, which has an error of its
    // own.
    frame[6] = 0;
    EXPECT_EQ(realtime::decode_binary(frame).error, realtime::decode_error::binary_payload);
}

TEST(bounded_json, values_nested_deeper_than_the_limit_are_never_built) {
    auto nested = [](int levels, const std::string& inner = "") {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    };
    struct row {
        const char* name;
        std::string text;
        bool ok;
        bool too_deep;
    };
    // Arrays and objects share one count, so an object around limit - 1 arrays just fits. Brackets
    // in a string count for nothing, even after an escaped quote. Text that never closes is
    // reported as malformed, not as too deep, however many levels it opens.
    const row rows[] = {
        {"at the limit", nested(k_max_json_depth), true, false},
        {"one level more", nested(k_max_json_depth + 1), false, true},
        {"seventy thousand levels", nested(70'000), false, true},
        {"objects count as levels", "{\"a\":" + nested(k_max_json_depth - 1) + "}", true, false},
        {"objects one level more", "{\"a\":" + nested(k_max_json_depth) + "}", false, true},
        {"brackets inside strings are text", nested(2, "\"[[[[\\\"[[[[" + std::string(100, '[') + "\""), true, false},
        {"not JSON", "[[1,]", false, false},
        {"deep but not JSON either", std::string(70'000, '['), false, false},
    };
    for (auto& r : rows) {
        // Starts as true so that a parser which never writes the flag fails the rows expecting
        // false.
        bool too_deep = true;
        auto v = parse_json(r.text, &too_deep);
        EXPECT_EQ(!v.is_discarded(), r.ok) << r.name;
        EXPECT_EQ(too_deep, r.too_deep) << r.name;
    }
    // The outline keeps what lies within the levels asked for.
    auto outline = parse_json_outline(R"(["1",null,"t","e",{"x":[[1]]},7])", 1);
    // The object at index 4 lies beyond one level and is left out without a placeholder, so 7
    // moves from index 5 to index 4.
    EXPECT_EQ(outline, nlohmann::json::parse(R"(["1",null,"t","e",7])"));
}

TEST(media_type, only_json_itself_is_json_in_any_case_with_parameters) {
    struct row {
        const char* type;
        bool json;
    };
    // Case, parameters and surrounding blanks make no difference, but the type must be exactly
    // application/json: a longer name or a "+json" suffix is not enough.
    const row rows[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON;charset=UTF-8", true},
        {"application/json ; charset=utf-8", true},
        {"\tapplication/json\t", true},
        {"application/jsonp", false},
        {"application/json-seq", false},
        {"application/json/x", false},
        {"application/json x", false},
        {"application/vnd.api+json", false},
        {"text/json", false},
        {"application/", false},
        {"", false},
    };
    for (auto& r : rows) EXPECT_EQ(http_util::is_json_media_type(r.type), r.json) << r.type;
}

TEST(realtime_protocol, too_deep_payloads_still_name_their_message) {
    std::string deep = std::string(70'000, '[') + std::string(70'000, ']');
    auto t = realtime::decode_text(R"(["1","7","realtime:room","phx_join",{"config":)" + deep + "}]");
    ASSERT_EQ(t.error, realtime::decode_error::too_deep);
    // The four envelope fields survive although the payload was dropped, which is what lets the
    // hub answer on the right channel and ref.
    EXPECT_EQ(t.msg.join_ref, "1");
    EXPECT_EQ(t.msg.ref, "7");
    EXPECT_EQ(t.msg.topic, "realtime:room");
    EXPECT_EQ(t.msg.event, "phx_join");
    // Without a readable envelope there is nothing to answer.
    EXPECT_EQ(realtime::decode_text("[" + deep + "]").error, realtime::decode_error::bad_shape);

    // The same 24 bytes as built one by one in the binary frame test. The literal is split because
    // the digits "12" would otherwise be read as part of \x01, and the length is given because of
    // the zero byte.
    std::string frame("\x03\x01\x01\x0a\x05\x00\x01"
                      "12realtime:tpulse",
                      24);
    auto b = realtime::decode_binary(frame + deep);
    ASSERT_EQ(b.error, realtime::decode_error::too_deep);
    EXPECT_EQ(b.msg.topic, "realtime:t");
    EXPECT_EQ(b.msg.ref, "2");
}
