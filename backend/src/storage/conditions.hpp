#pragma once

#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvu::storage {

// How a GET or HEAD of an object is answered from its Range and
// conditional headers, as the real store answers (RFC 9110 sections 13
// and 14).

// The Range header against an object of `size` bytes. One byte range
// ("a-b", "a-", "-n") is served; a Range the store does not serve (several
// ranges, another unit, a malformed one) is ignored and the whole object
// sent, as S3 does; one that starts at or past the end, a suffix of 0
// bytes, or any range of an empty object is unsatisfiable (416).
struct byte_range {
    enum class kind { whole, part, unsatisfiable };
    kind outcome = kind::whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
byte_range parse_range(std::string_view header, std::uint64_t size);

// What the conditions of a request are checked against.
struct object_validators {
    std::string etag;               // quoted, as the ETag header carries it
    std::int64_t last_modified = 0; // seconds since the epoch
};

// If-Match, then If-Unmodified-Since (only without If-Match), then
// If-None-Match, then If-Modified-Since (only without If-None-Match).
// A date that does not parse leaves its condition out.
struct precondition {
    enum class kind { proceed, not_modified, failed };
    kind outcome = kind::proceed;
    std::string_view header; // the condition that failed, for S3's <Condition>
};
precondition evaluate_preconditions(const boost::beast::http::fields& headers, const object_validators& object);

// If-Range: the range is served only while the object is the one the
// client names, by its strong ETag or its exact Last-Modified.
bool if_range_holds(std::string_view value, const object_validators& object);

// An HTTP date in any of the three forms (IMF-fixdate, RFC 850, asctime).
std::optional<std::int64_t> parse_http_date(std::string_view text);

} // namespace zorvu::storage
