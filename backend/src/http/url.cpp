/*
 * Splits request targets and converts percent-encoding both ways. path_of and query_of cut the
 * target at the first "?" without decoding; parse_query then splits the query and decodes each
 * part, and find_param looks a key up in the result. Malformed escapes come back as nullopt, not
 * as partly decoded text.
 */
#include "http/url.hpp"

namespace zorvu::http_util {

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 fails it,
            // while "%41" passes.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = nibble(text[i + 1]), lo = nibble(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%2F" gives 2 and 15, and (2 << 4) | 15 is 47, a slash.
            out += char((hi << 4) | lo);
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string percent_encode(std::string_view text, std::string_view also_keep) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, as a negative char would index outside hex. Byte 0xC3 gives 12 and 3, so "%C3".
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~' || also_keep.find(char(c)) != std::string_view::npos;
        if (keep) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Keeps the same characters as JavaScript's encodeURIComponent.
std::string percent_encode_component(std::string_view text) { return percent_encode(text, "!*'()"); }

// "a=1&&b" gives ("a", "1") and ("b", ""): empty parts are skipped, and a key without "=" gets an
// empty value. One bad escape rejects the whole query.
std::optional<query_list> parse_query(std::string_view q) {
    query_list out;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        // Decoding follows the splitting, so an encoded "&" or "=" stays part of the data.
        auto k = percent_decode(part.substr(0, eq), true);
        auto v = percent_decode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
        if (!k || !v) return std::nullopt;
        out.emplace_back(std::move(*k), std::move(*v));
    }
    return out;
}

// The result is a view into target, which must outlive it.
std::string_view path_of(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? target : target.substr(0, q);
}

std::string_view query_of(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// The first of repeated keys wins. Null means absent, unlike an empty value; the pointer holds
// only while the list is unchanged.
const std::string* find_param(const query_list& q, std::string_view key) {
    for (auto& [k, v] : q)
        if (k == key) return &v;
    return nullptr;
}

} // namespace zorvu::http_util
