/*
 * Decides from a request's headers which bytes of an object to send and whether to send them at
 * all. The functions keep no state: each works on header text plus the size or validators passed
 * in. evaluate_preconditions walks tag lists with any_tag and reads dates with parse_http_date,
 * which if_range_holds shares. A malformed Range, or an unreadable date in a precondition, is
 * ignored rather than refused.
 */
#include "storage/conditions.hpp"

#include <boost/beast/core/string.hpp>

#include <ctime>
#include <limits>

namespace zorvu::storage {
namespace {

namespace bhttp = boost::beast::http;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, at least one; a value past 2^64 - 1 saturates
// (still a valid position, just past any object's end).
std::optional<std::uint64_t> parse_position(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        auto d = std::uint64_t(c - '0');
        // The limit is tested before multiplying, so v * 10 + d cannot wrap. At v =
        // 1844674407370955161 a next digit of 5 gives exactly 2^64 - 1, while 6 saturates; once
        // saturated, v stays there.
        v = v > (std::numeric_limits<std::uint64_t>::max() - d) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : v * 10 + d;
    }
    return v;
}

struct entity_tag {
    bool weak = false;
    std::string_view opaque; // with its quotes
};

// Calls `match` with each tag of an If-Match / If-None-Match list ("*" as
// a tag of its own); stops at the first true answer or where the list
// stops being a list of tags.
template <class Match>
bool any_tag(std::string_view list, Match match) {
    std::size_t i = 0;
    while (i < list.size()) {
        char c = list[i];
        if (c == ' ' || c == '\t' || c == ',') {
            ++i;
            continue;
        }
        entity_tag tag;
        if (c == '*') {
            tag.opaque = list.substr(i, 1);
            ++i;
        } else {
            if (list.compare(i, 2, "W/") == 0) {
                tag.weak = true;
                i += 2;
            }
            // An unquoted tag ends the walk, but those before it have already been offered: in
            // "a", b, "c" the last one is never looked at.
            if (i >= list.size() || list[i] != '"') return false;
            auto end = list.find('"', i + 1);
            if (end == std::string_view::npos) return false;
            tag.opaque = list.substr(i, end - i + 1);
            i = end + 1;
        }
        if (match(tag)) return true;
    }
    return false;
}

bool header_present(const bhttp::fields& h, bhttp::field f) { return h.find(f) != h.end(); }

} // namespace

byte_range parse_range(std::string_view header, std::uint64_t size) {
    byte_range whole;
    auto eq = header.find('=');
    if (eq == std::string_view::npos || !boost::beast::iequals(header.substr(0, eq), "bytes")) return whole;
    auto set = header.substr(eq + 1);
    if (set.find(',') != std::string_view::npos) return whole; // several ranges: not served
    auto dash = set.find('-');
    if (dash == std::string_view::npos) return whole;
    byte_range unsatisfiable{byte_range::kind::unsatisfiable, 0, 0};
    // "-n" asks for the last n bytes. A suffix longer than the object is cut to it: "-500" of 200
    // bytes gives first 0, length 200.
    if (dash == 0) {
        auto suffix = parse_position(set.substr(1));
        if (!suffix) return whole;
        if (*suffix == 0 || size == 0) return unsatisfiable;
        auto length = std::min(*suffix, size);
        return {byte_range::kind::part, size - length, length};
    }
    auto first = parse_position(set.substr(0, dash));
    if (!first) return whole;
    std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    if (dash + 1 < set.size()) {
        auto given = parse_position(set.substr(dash + 1));
        // A backwards range such as "5-2" counts as malformed, so it yields the whole object even
        // when its start lies past the end.
        if (!given || *given < *first) return whole;
        last = *given;
    }
    // This also catches size 0, without which size - 1 below would wrap. For "5-99" of 10 bytes,
    // last becomes 9 and the length 5.
    if (*first >= size) return unsatisfiable;
    last = std::min(last, size - 1);
    return {byte_range::kind::part, *first, last - *first + 1};
}

precondition evaluate_preconditions(const bhttp::fields& h, const object_validators& object) {
    using k = precondition::kind;
    // If-Match needs the strong comparison, where a W/ tag never matches; If-None-Match ignores
    // the weak mark. "*" matches whatever the object's tag is.
    auto strong = [&](const entity_tag& t) { return t.opaque == "*" || (!t.weak && t.opaque == object.etag); };
    auto weak = [&](const entity_tag& t) { return t.opaque == "*" || t.opaque == object.etag; };

    if (header_present(h, bhttp::field::if_match)) {
        if (!any_tag(h[bhttp::field::if_match], strong)) return {k::failed, "If-Match"};
    } else if (header_present(h, bhttp::field::if_unmodified_since)) {
        auto since = parse_http_date(h[bhttp::field::if_unmodified_since]);
        if (since && object.last_modified > *since) return {k::failed, "If-Unmodified-Since"};
    }
    // Reached only once the first pair has let the request through, so a failed condition takes
    // precedence over not modified.
    if (header_present(h, bhttp::field::if_none_match)) {
        if (any_tag(h[bhttp::field::if_none_match], weak)) return {k::not_modified, "If-None-Match"};
    } else if (header_present(h, bhttp::field::if_modified_since)) {
        auto since = parse_http_date(h[bhttp::field::if_modified_since]);
        if (since && object.last_modified <= *since) return {k::not_modified, "If-Modified-Since"};
    }
    return {};
}

// No value means no condition, hence true. A date that does not parse gives false, unlike in
// evaluate_preconditions, and a date must be equal, not merely later.
bool if_range_holds(std::string_view value, const object_validators& object) {
    if (value.empty()) return true;
    if (value.front() == '"' || value.rfind("W/", 0) == 0) return value == object.etag; // a weak tag never holds
    auto date = parse_http_date(value);
    return date && *date == object.last_modified;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    // strptime needs a terminated string, which a string_view does not promise.
    std::string s(text);
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm tm{};
        const char* end = strptime(s.c_str(), format, &tm);
        // Text left after the date rejects the format. The fields are read as UTC by timegm, so
        // the server's time zone has no effect.
        if (end && *end == '\0') return std::int64_t(timegm(&tm));
    }
    return std::nullopt;
}

} // namespace zorvu::storage
