/*
 * Reads an https URL strictly into its parts and decides whether a scope admits it.
 * parse_https_url takes the pieces that split_url finds, refuses those it cannot use and stores
 * the rest in one form. endpoint_admits puts the scope's endpoint through the same parser, so both
 * sides are compared in that form, and scope_admits applies it to the allow and deny lists.
 */
#include "shell/plugins/http/url.hpp"

#include "shell/ground/url.hpp"

#include <arpa/inet.h>

namespace shell::plugins::http {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What may stand in a path or query as a browser writes it out: printable
// ASCII without the characters it always percent-encodes there, and '%'
// only as the start of an escape.
bool valid_path_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Bytes from 0x80 up are refused whether char is signed or not: as negative values by the
        // first test, otherwise by the second.
        if (c <= 0x20 || c >= 0x7f) return false;
        switch (c) {
        case '"':
        case '<':
        case '>':
        case '\\':
        case '`':
        case '{':
        case '}':
        case '#':
            return false;
        case '%':
            // Both digits must be there: %2F passes, %2 at the end does not.
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            break;
        default:
            break;
        }
    }
    return true;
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
    // One closing dot is dropped so that 1.2.3.4. still counts as numeric; valid_ipv4 then refuses
    // it, dot included.
    if (!last.empty() && last.back() == '.') last.remove_suffix(1);
    if (const auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
    if (last.empty()) return false;
    if (last.size() > 1 && last[0] == '0' && last[1] == 'x') return true; // the host is in lower case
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
    // The brackets keep the address's own colons apart from the one before the port.
    std::string out = ipv6 ? "[" + host + "]" : host;
    if (port != 443) out += ":" + std::to_string(port);
    return out;
}

std::optional<https_url> parse_https_url(std::string_view text) {
    const auto parts = split_url(text);
    if (!parts || ascii_lower(parts->scheme) != "https" || !parts->authority) return std::nullopt;
    if (parts->userinfo || parts->fragment) return std::nullopt;

    https_url out;
    out.host = ascii_lower(parts->host);
    if (!out.host.empty() && out.host.front() == '[') {
        // inet_pton takes the bare address, so the brackets go; authority() puts them back.
        out.host = out.host.substr(1, out.host.size() - 2);
        in6_addr addr{};
        if (::inet_pton(AF_INET6, out.host.c_str(), &addr) != 1) return std::nullopt;
        out.ip_literal = out.ipv6 = true;
    } else {
        if (!valid_name(out.host)) return std::nullopt;
        if (looks_numeric(out.host)) {
            if (!valid_ipv4(out.host)) return std::nullopt;
            out.ip_literal = true;
        }
    }
    if (parts->port) {
        // The highest port, 65535, has five digits; longer text such as 000443 is refused unread.
        const auto port = parts->port->size() <= 5 ? port_number(*parts->port) : std::nullopt;
        if (!port || *port == 0) return std::nullopt;
        out.port = *port;
    }

    if (!valid_path_text(parts->path) || !valid_path_text(parts->query.value_or(""))) return std::nullopt;
    for (const auto segment : url_path_segments(parts->path)) {
        out.path += '/';
        out.path += segment;
    }
    if (out.path.empty()) out.path = "/";
    // The question mark is kept, so a bare ? still makes the query non-empty, and endpoint_admits
    // refuses such an endpoint.
    if (parts->query) out.query = "?" + std::string(*parts->query);
    return out;
}

bool endpoint_admits(std::string_view endpoint, const https_url& url) {
    const auto base = parse_https_url(endpoint);
    if (!base || !base->query.empty()) return false;
    if (base->host != url.host || base->port != url.port || base->ipv6 != url.ipv6) return false;
    std::string prefix = base->path;
    if (prefix.back() != '/') prefix += '/';
    // The closing slash holds the match to whole segments, and something must follow it: an
    // endpoint path /api admits /api/x, but not /apix, /api or /api/.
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
        // Asked for each scope even after an allow has matched, so a deny in a later scope still
        // wins. With no scopes the answer is false.
        if (any(s->deny)) return false;
        allowed = allowed || any(s->allow);
    }
    return allowed;
}

} // namespace shell::plugins::http
