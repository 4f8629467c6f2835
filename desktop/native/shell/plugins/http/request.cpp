/*
 * Turns the JSON arguments of a fetch_bytes call into a checked request and writes that request
 * out as an HTTP/1.1 head. read_fetch_request stops at the first thing it refuses, in this order:
 * method, body for that method, URL, scope, headers, timeout. head() checks nothing itself and
 * joins the strings as they stand, so it relies on those checks having run.
 */
#include "shell/plugins/http/request.hpp"

#include "shell/core/invocation.hpp"

#include <algorithm>
#include <array>

namespace shell::plugins::http {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

// RFC 9110 token characters.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // The view leaves out the literal's closing NUL, so a NUL byte in the name is not found
        // and is refused.
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// A string as a JSON string literal, for error texts (bad UTF-8 replaced).
std::string json_text(const std::string& text) {
    // dump throws on bad UTF-8 by default; the replace handler keeps an error text from turning
    // into an exception.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

error invalid(std::string_view key, std::string_view command, std::string_view reason) {
    return make_error("invalid_args", invalid_args(key, command, reason));
}

// A missing or null headers argument gives an empty list. One bad pair refuses the whole call.
result<std::vector<std::pair<std::string, std::string>>> read_headers(const nlohmann::json& args,
                                                                      std::string_view command) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto it = args.find("headers");
    if (it == args.end() || it->is_null()) return out;
    if (!it->is_array()) return invalid("headers", command, "expected an array of [name, value] pairs");
    for (const auto& pair : *it) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return invalid("headers", command, "expected an array of [name, value] pairs, found " + pair.dump());
        std::string name = pair[0].get<std::string>();
        std::string value = pair[1].get<std::string>();
        if (!is_token(name))
            return invalid("headers", command, "a header name must be an HTTP token, found " + json_text(name));
        // The length is given because the set itself holds a NUL, which would otherwise end it
        // after two characters. A CR or LF let through would end the line in head() and start
        // another header field.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return invalid("headers", command, "the value of header " + name + " holds CR, LF or NUL");
        if (is_client_header(name))
            return invalid("headers", command, "header " + name + " is set by the client, not by the page");
        // Repeated names stay separate entries, so each goes out on a line of its own.
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

} // namespace

bool is_client_header(std::string_view name) {
    static constexpr std::array<std::string_view, 9> k_names{"host",       "content-length", "transfer-encoding",
                                                             "connection", "keep-alive",     "upgrade",
                                                             "te",         "trailer",        "expect"};
    // The table is in lower case, so Content-Length and CONTENT-LENGTH both match.
    const std::string l = lowered(name);
    for (auto n : k_names)
        if (l == n) return true;
    // Matches only at position 0: Proxy-Authorization counts, X-Proxy-Id does not.
    return l.rfind("proxy-", 0) == 0;
}

std::string fetch_request::head(std::uint64_t body_size) const {
    std::string out = method + " " + url.target() + " HTTP/1.1\r\nHost: " + url.authority() + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    // An empty PUT or POST body is still announced, as Content-Length: 0.
    if (sends_length()) out += "Content-Length: " + std::to_string(body_size) + "\r\n";
    return out + "\r\n";
}

result<fetch_request> read_fetch_request(const nlohmann::json& args, std::string_view command, std::uint64_t body_size,
                                         const std::vector<const scope_values*>& command_scopes) {
    fetch_request out;
    const auto method = args.find("method");
    if (method == args.end()) return invalid("method", command, "missing required key method");
    if (!method->is_string())
        return invalid("method", command, "expected a string, found " + std::string(json_kind(*method)));
    // Lower case is accepted and sent in upper case: post becomes POST.
    for (char c : method->get<std::string>()) out.method += upper(c);
    if (out.method != "GET" && out.method != "HEAD" && out.method != "PUT" && out.method != "POST" &&
        out.method != "DELETE")
        return invalid("method", command, "expected GET, HEAD, PUT, POST or DELETE, found " + method->dump());
    if (body_size > 0 && !out.sends_length())
        return invalid("method", command, "a " + out.method + " request takes no body");

    const auto url = args.find("url");
    if (url == args.end()) return invalid("url", command, "missing required key url");
    if (!url->is_string()) return invalid("url", command, "expected a string, found " + std::string(json_kind(*url)));
    const std::string text = url->get<std::string>();
    auto parsed = parse_https_url(text);
    if (!parsed) return invalid("url", command, "expected an https URL with a host, found " + json_text(text));
    // The scope is asked about the parsed URL that the request then carries, not about the text.
    if (!scope_admits(command_scopes, *parsed))
        return make_error("refused", "url not allowed on the configured scope: " + text);
    out.url = std::move(*parsed);

    auto headers = read_headers(args, command);
    if (!headers) return headers.take_error();
    out.headers = std::move(*headers);

    if (const auto timeout = args.find("timeoutMs"); timeout != args.end() && !timeout->is_null()) {
        // Signed and unsigned integers are told apart so that each is read in its own type; -5, 0
        // and 1.5 are all refused.
        const bool positive = timeout->is_number_unsigned()
                                  ? timeout->get<std::uint64_t>() > 0
                                  : timeout->is_number_integer() && timeout->get<std::int64_t>() > 0;
        if (!positive)
            return invalid("timeoutMs", command,
                           "expected a positive integer of milliseconds, found " + timeout->dump());
        const auto asked = timeout->get<std::uint64_t>();
        // Compared as an unsigned number before it becomes a signed duration, so a huge value is
        // cut and cannot turn negative. With the limit of 1800000 ms, 3600000 gives 1800000 and
        // 5000 stays 5000.
        out.timeout = asked >= static_cast<std::uint64_t>(k_max_timeout.count()) ? k_max_timeout
                                                                                 : std::chrono::milliseconds(asked);
    }
    return out;
}

} // namespace shell::plugins::http
