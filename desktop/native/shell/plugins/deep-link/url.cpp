#include "shell/plugins/deep-link/url.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace shell::plugins::deep_link {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The percent-encode sets, each one the one before it plus some characters.
enum class encode_set { c0, fragment, query, path, userinfo };

bool in_set(unsigned char c, encode_set set) {
    if (c < 0x20 || c > 0x7e) return true; // C0 controls, DEL, all non-ASCII
    auto has = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
    case encode_set::c0: return false;
    case encode_set::fragment: return has(" \"<>`");
    case encode_set::query: return has(" \"#<>");
    case encode_set::path: return has(" \"#<>?`{}");
    case encode_set::userinfo: return has(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

void encode_into(std::string& out, std::string_view text, encode_set set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
}

std::string encoded(std::string_view text, encode_set set) {
    std::string out;
    encode_into(out, text, set);
    return out;
}

bool equals_lower(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != b[i]) return false;
    return true;
}

bool single_dot(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") || equals_lower(s, "%2e%2e");
}

constexpr std::array<std::string_view, 6> k_special{"ftp", "file", "http", "https", "ws", "wss"};

bool special(std::string_view scheme) {
    for (auto s : k_special)
        if (s == scheme) return true;
    return false;
}

// An opaque host: refused when it holds a forbidden host code point.
std::optional<std::string> opaque_host(std::string_view text) {
    constexpr std::string_view forbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    if (text.find_first_of(forbidden) != std::string_view::npos) return std::nullopt;
    return encoded(text, encode_set::c0);
}

} // namespace

bool is_custom_scheme(std::string_view scheme) {
    if (scheme.empty() || !is_alpha(scheme[0])) return false;
    for (char c : scheme)
        if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return false;
    std::string low;
    for (char c : scheme) low += lower(c);
    return !special(low);
}

std::optional<parsed_url> parse_custom_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines
    // anywhere are dropped.
    std::size_t first = 0, last = raw.size();
    while (first < last && static_cast<unsigned char>(raw[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(raw[last - 1]) <= 0x20) --last;
    std::string input;
    for (char c : raw.substr(first, last - first))
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    // Scheme.
    if (input.empty() || !is_alpha(input[0])) return std::nullopt;
    std::size_t i = 0;
    std::string scheme;
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                                input[i] == '.'))
        scheme += lower(input[i++]);
    if (i >= input.size() || input[i] != ':') return std::nullopt;
    if (special(scheme)) return std::nullopt;
    ++i;
    std::string_view rest = std::string_view(input).substr(i);

    // The query and the fragment end the rest, whatever the form before.
    std::optional<std::string_view> query, fragment;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    std::string out = scheme + ":";
    if (rest.empty() || rest[0] != '/') {
        // An opaque path ("zorvu:x").
        encode_into(out, rest, encode_set::c0);
    } else {
        std::optional<std::string> host;
        std::string_view path = rest;
        if (rest.size() >= 2 && rest[1] == '/') {
            std::string_view authority = rest.substr(2);
            const auto end = authority.find('/');
            path = end == std::string_view::npos ? std::string_view() : authority.substr(end);
            authority = authority.substr(0, end);
            std::string userinfo;
            if (auto at = authority.rfind('@'); at != std::string_view::npos) {
                std::string_view credentials = authority.substr(0, at);
                authority = authority.substr(at + 1);
                if (authority.empty()) return std::nullopt; // credentials without a host
                const auto colon = credentials.find(':');
                userinfo = encoded(credentials.substr(0, colon), encode_set::userinfo);
                if (colon != std::string_view::npos && colon + 1 < credentials.size())
                    userinfo += ":" + encoded(credentials.substr(colon + 1), encode_set::userinfo);
                if (!userinfo.empty()) userinfo += "@";
            }
            if (!authority.empty() && authority[0] == '[') return std::nullopt; // IPv6: not read here
            std::string_view host_text = authority, port_text;
            bool has_port = false;
            if (auto colon = authority.find(':'); colon != std::string_view::npos) {
                host_text = authority.substr(0, colon);
                port_text = authority.substr(colon + 1);
                has_port = true;
                if (host_text.empty()) return std::nullopt; // a port without a host
            }
            host = opaque_host(host_text);
            if (!host) return std::nullopt;
            std::string port;
            if (has_port && !port_text.empty()) {
                std::uint32_t value = 0;
                for (char c : port_text) {
                    if (!is_digit(c)) return std::nullopt;
                    value = value * 10 + static_cast<std::uint32_t>(c - '0');
                    if (value > 65535) return std::nullopt;
                }
                port = ":" + std::to_string(value);
            }
            out += "//" + userinfo + *host + port;
        }
        // Segments, with "." and ".." resolved.
        std::vector<std::string> segments;
        if (!path.empty()) {
            std::string_view p = path.substr(1);
            for (;;) {
                const auto slash = p.find('/');
                const std::string_view seg = p.substr(0, slash);
                const bool last_segment = slash == std::string_view::npos;
                if (double_dot(seg)) {
                    if (!segments.empty()) segments.pop_back();
                    if (last_segment) segments.emplace_back();
                } else if (single_dot(seg)) {
                    if (last_segment) segments.emplace_back();
                } else {
                    segments.push_back(encoded(seg, encode_set::path));
                }
                if (last_segment) break;
                p = p.substr(slash + 1);
            }
        }
        // Without a host, a path starting with an empty segment would read
        // as an authority; the standard puts "/." in front.
        if (!host && segments.size() > 1 && segments.front().empty()) out += "/.";
        for (const auto& seg : segments) out += "/" + seg;
    }
    if (query) {
        out += "?";
        encode_into(out, *query, encode_set::query);
    }
    if (fragment) {
        out += "#";
        encode_into(out, *fragment, encode_set::fragment);
    }
    return parsed_url{std::move(scheme), std::move(out)};
}

} // namespace shell::plugins::deep_link
