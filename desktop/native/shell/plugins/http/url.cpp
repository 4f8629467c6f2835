#include "shell/plugins/http/url.hpp"

#include <arpa/inet.h>


namespace shell::plugins::http {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f'); }

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// What may stand in a path or query as a browser writes it out: printable
// ASCII without the characters it always percent-encodes there, and '%'
// only as the start of an escape.
bool valid_path_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c <= 0x20 || c >= 0x7f) return false;
        switch (c) {
        case '"': case '<': case '>': case '\\': case '`': case '{': case '}': case '#': return false;
        case '%':
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            break;
        default: break;
        }
    }
    return true;
}

bool is_single_dot(std::string_view s) { return s == "." || same_letters(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || same_letters(s, ".%2e") || same_letters(s, "%2e.") || same_letters(s, "%2e%2e");
}

// "/a/./b/../c" -> "/a/c"; a final "." or ".." leaves the '/' before it.
std::string normalise_path(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 1; // after the leading '/'
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        const bool last = slash == std::string_view::npos;
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        start = slash + 1;
    }
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    return out.empty() ? "/" : out;
}

bool valid_name(std::string_view host) {
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    return true;
}

// A host whose last label is a number is an address to a browser (which
// also reads hex and octal parts): only the plain dotted-decimal form is
// taken here.
bool looks_numeric(std::string_view host) {
    std::string_view last = host;
    if (!last.empty() && last.back() == '.') last.remove_suffix(1);
    if (const auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
    if (last.empty()) return false;
    if (last.size() > 1 && last[0] == '0' && lower(last[1]) == 'x') return true;
    for (char c : last)
        if (c < '0' || c > '9') return false;
    return true;
}

// Four decimal parts without leading zeros: all that inet_pton takes.
bool valid_ipv4(const std::string& host) {
    in_addr addr{};
    return ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

} // namespace

std::string https_url::authority() const {
    std::string out = ipv6 ? "[" + host + "]" : host;
    if (port != 443) out += ":" + std::to_string(port);
    return out;
}

std::optional<https_url> parse_https_url(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (text.size() < scheme.size() || !same_letters(text.substr(0, scheme.size()), scheme)) return std::nullopt;
    text.remove_prefix(scheme.size());
    const std::size_t end_of_authority = text.find_first_of("/?#");
    const std::string_view authority = text.substr(0, end_of_authority);
    std::string_view rest = end_of_authority == std::string_view::npos ? std::string_view() : text.substr(end_of_authority);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    https_url out;
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
        if (!after.empty()) port = after.substr(1);
        out.host.assign(host);
        for (auto& c : out.host) c = lower(c);
        in6_addr addr{};
        if (::inet_pton(AF_INET6, out.host.c_str(), &addr) != 1) return std::nullopt;
        out.ip_literal = out.ipv6 = true;
        if (!after.empty() && port.empty()) return std::nullopt;
    } else {
        if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
        out.host.assign(host);
        for (auto& c : out.host) c = lower(c);
        if (!valid_name(out.host)) return std::nullopt;
        if (looks_numeric(out.host)) {
            if (!valid_ipv4(out.host)) return std::nullopt;
            out.ip_literal = true;
        }
    }
    if (!port.empty()) {
        if (port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(value);
    }

    if (rest.find('#') != std::string_view::npos) return std::nullopt;
    const std::size_t question = rest.find('?');
    std::string_view path = rest.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question);
    if (!valid_path_text(path) || !valid_path_text(query.empty() ? query : query.substr(1))) return std::nullopt;
    out.path = path.empty() ? std::string("/") : normalise_path(path);
    out.query.assign(query);
    return out;
}

bool endpoint_admits(std::string_view endpoint, const https_url& url) {
    const auto base = parse_https_url(endpoint);
    if (!base || !base->query.empty()) return false;
    if (base->host != url.host || base->port != url.port || base->ipv6 != url.ipv6) return false;
    std::string prefix = base->path;
    if (prefix.back() != '/') prefix += '/';
    return url.path.size() > prefix.size() && url.path.compare(0, prefix.size(), prefix) == 0;
}

bool scope_admits(const std::vector<const scope_values*>& command_scopes, const https_url& url) {
    const auto any = [&](const std::vector<nlohmann::json>& values) {
        for (const auto& v : values) {
            if (!v.is_object()) continue;
            const auto it = v.find("endpoint");
            if (it != v.end() && it->is_string() && endpoint_admits(it->get<std::string>(), url)) return true;
        }
        return false;
    };
    bool allowed = false;
    for (const auto* s : command_scopes) {
        if (!s) continue;
        if (any(s->deny)) return false;
        allowed = allowed || any(s->allow);
    }
    return allowed;
}

} // namespace shell::plugins::http
