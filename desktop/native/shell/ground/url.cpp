/*
 * Splits URLs and checks their pieces without copying: apart from ascii_lower and the port number,
 * results are views that stay valid only as long as the caller's text. split_url cuts from the
 * outside in, and url_path_segments and port_number can then be applied to the path and port it
 * yields.
 */
#include "shell/ground/url.hpp"

namespace shell {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Plain ASCII arithmetic rather than tolower, so the process locale has no influence.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

// `text` in any letter case against `lowered`, written in lower case.
bool same_lowered(std::string_view text, std::string_view lowered) {
    if (text.size() != lowered.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lower(text[i]) != lowered[i]) return false;
    return true;
}

bool is_single_dot(std::string_view s) { return s == "." || same_lowered(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || same_lowered(s, ".%2e") || same_lowered(s, "%2e.") || same_lowered(s, "%2e%2e");
}

} // namespace

bool is_scheme_name(std::string_view text) {
    if (text.empty() || !is_alpha(text.front())) return false;
    for (char c : text)
        if (!is_scheme_char(c)) return false;
    return true;
}

std::optional<url_parts> split_url(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !is_scheme_name(text.substr(0, colon))) return std::nullopt;
    url_parts out;
    out.scheme = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);

    // The fragment goes first because it may itself contain '?': in "x:/p#a?b" the fragment is
    // "a?b" and there is no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        out.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        out.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    out.path = rest;
    // Without "//" everything left is path, as in "x:a", and authority stays unset rather than
    // empty.
    if (rest.substr(0, 2) != "//") return out;

    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    out.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    out.authority = authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        out.userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    std::size_t end_of_host = 0;
    // A bracketed host contains colons, so its end is sought at ']'. In "[::1]:80" that is index
    // 4; one step on, index 5 must be ':' or the end, giving host "[::1]" and port "80".
    if (!authority.empty() && authority.front() == '[') {
        end_of_host = authority.find(']');
        if (end_of_host == std::string_view::npos) return std::nullopt;
        ++end_of_host;
        if (end_of_host < authority.size() && authority[end_of_host] != ':') return std::nullopt;
    } else {
        // With no colon this is npos, which makes the host the whole authority and fails the test
        // for a port below.
        end_of_host = authority.find(':');
    }
    out.host = authority.substr(0, end_of_host);
    if (end_of_host < authority.size()) out.port = authority.substr(end_of_host + 1);
    return out;
}

std::vector<std::string_view> url_path_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.empty()) return segments;
    std::size_t start = 1; // after the leading '/'
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = path.substr(start, last ? std::string_view::npos : slash - start);
        // "/a/b/../c" pushes a and b, drops b, then pushes c. Empty segments count too, so in
        // "/a//../c" the ".." removes only the empty one.
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (last) return segments;
        start = slash + 1;
    }
}

std::optional<std::uint16_t> port_number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked at each digit, so `value` never exceeds 65535 before the next multiplication and
        // cannot overflow, however long the text. "00080" still gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = lower(c);
    return out;
}

} // namespace shell
