#include "shell/plugins/deep-link/url.hpp"

#include "shell/ground/url.hpp"

#include <array>

namespace shell::plugins::deep_link {

namespace {

// The percent-encode sets, each one the one before it plus some characters.
enum class encode_set { c0, fragment, query, path, userinfo };

bool in_set(unsigned char c, encode_set set) {
    if (c < 0x20 || c > 0x7e) return true; // C0 controls, DEL, all non-ASCII
    auto has = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
    case encode_set::c0:
        return false;
    case encode_set::fragment:
        return has(" \"<>`");
    case encode_set::query:
        return has(" \"#<>");
    case encode_set::path:
        return has(" \"#<>?`{}");
    case encode_set::userinfo:
        return has(" \"#<>?`{}/:;=@[\\]^|");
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

// "//" [userinfo "@"] host [":" port], normalised; nothing when the
// authority is not one of a custom scheme's URL.
std::optional<std::string> authority_text(const url_parts& parts) {
    // User info or a port without a host; an IPv6 host, not read here.
    if (parts.host.empty() && (parts.userinfo || parts.port)) return std::nullopt;
    if (!parts.host.empty() && parts.host.front() == '[') return std::nullopt;
    std::string out = "//";
    if (parts.userinfo) {
        const std::string_view credentials = *parts.userinfo;
        const auto colon = credentials.find(':');
        std::string userinfo = encoded(credentials.substr(0, colon), encode_set::userinfo);
        if (colon != std::string_view::npos && colon + 1 < credentials.size())
            userinfo += ":" + encoded(credentials.substr(colon + 1), encode_set::userinfo);
        if (!userinfo.empty()) out += userinfo + "@";
    }
    const auto host = opaque_host(parts.host);
    if (!host) return std::nullopt;
    out += *host;
    if (parts.port && !parts.port->empty()) {
        const auto port = port_number(*parts.port);
        if (!port) return std::nullopt;
        out += ":" + std::to_string(*port);
    }
    return out;
}

} // namespace

bool is_custom_scheme(std::string_view scheme) { return is_scheme_name(scheme) && !special(ascii_lower(scheme)); }

std::optional<parsed_url> parse_custom_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines
    // anywhere are dropped.
    std::size_t first = 0, last = raw.size();
    while (first < last && static_cast<unsigned char>(raw[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(raw[last - 1]) <= 0x20) --last;
    std::string input;
    for (char c : raw.substr(first, last - first))
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    const auto parts = split_url(input);
    if (!parts) return std::nullopt;
    std::string scheme = ascii_lower(parts->scheme);
    if (special(scheme)) return std::nullopt;

    std::string out = scheme + ":";
    if (!parts->authority && (parts->path.empty() || parts->path.front() != '/')) {
        // An opaque path ("zorvu:x").
        encode_into(out, parts->path, encode_set::c0);
    } else {
        if (parts->authority) {
            const auto authority = authority_text(*parts);
            if (!authority) return std::nullopt;
            out += *authority;
        }
        const auto segments = url_path_segments(parts->path);
        // Without a host, a path starting with an empty segment would read
        // as an authority; the standard puts "/." in front.
        if (!parts->authority && segments.size() > 1 && segments.front().empty()) out += "/.";
        for (const auto segment : segments) {
            out += '/';
            encode_into(out, segment, encode_set::path);
        }
    }
    if (parts->query) {
        out += "?";
        encode_into(out, *parts->query, encode_set::query);
    }
    if (parts->fragment) {
        out += "#";
        encode_into(out, *parts->fragment, encode_set::fragment);
    }
    return parsed_url{std::move(scheme), std::move(out)};
}

} // namespace shell::plugins::deep_link
