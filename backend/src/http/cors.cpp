/*
 * Decides which origins and request headers a browser page may use. preflight builds the whole
 * answer to an OPTIONS request, and decorate adds the origin headers to other answers, leaving
 * alone those that already carry them. Both compare the Origin header with the same list of
 * allowed origins, and a refused origin gets no error, just an answer without the allow headers,
 * which the browser then blocks.
 */
#include "http/cors.hpp"

#include <algorithm>
#include <cctype>

namespace zorvu::cors {
namespace {

constexpr std::string_view k_allowed_headers[] = {
    "authorization", "apikey",         "content-type",    "x-pair-secret", "x-client-info", "x-supabase-api-version",
    "accept",        "accept-profile", "content-profile", "prefer",        "range",         "x-retry-count",
};

// An exact, case-sensitive match; a request without an Origin is refused even if the list holds an
// empty entry.
bool origin_allowed(const std::string& origin, const std::vector<std::string>& allowed) {
    return !origin.empty() && std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

} // namespace

// The table is in lower case and compared exactly, so the caller lowers the name first. Any name
// starting with "x-amz-" passes.
bool header_allowed(std::string_view name) {
    if (name.rfind("x-amz-", 0) == 0) return true;
    return std::find(std::begin(k_allowed_headers), std::end(k_allowed_headers), name) != std::end(k_allowed_headers);
}

void decorate(api_response& response, const api_request& request, const std::vector<std::string>& allowed) {
    // set() appends without replacing, so going on would double the headers. A handler that sets
    // Vary itself therefore gets no CORS headers from here.
    for (auto& [name, value] : response.headers)
        if (name == "Access-Control-Allow-Origin" || name == "Vary") return; // a preflight answer, already complete
    auto origin = request.header(bhttp::field::origin);
    // Set before the origin check, so that a cache does not serve a refused origin's answer to an
    // allowed one.
    response.set("Vary", "Origin");
    if (!origin_allowed(origin, allowed)) return;
    response.set("Access-Control-Allow-Origin", origin);
    response.set("Access-Control-Expose-Headers",
                 "Content-Range, Content-Length, ETag, Last-Modified, X-Supabase-Api-Version, Retry-After");
}

api_response preflight(const api_request& request, const std::vector<std::string>& allowed) {
    api_response r = empty_response(bhttp::status::no_content);
    auto origin = request.header(bhttp::field::origin);
    // The granted list below depends on the requested headers as well, so caches must tell those
    // apart too.
    r.set("Vary", "Origin, Access-Control-Request-Headers");
    if (!origin_allowed(origin, allowed)) return r;
    r.set("Access-Control-Allow-Origin", origin);
    r.set("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
    std::string requested = request.header(bhttp::field::access_control_request_headers);
    std::string granted;
    std::string_view rest = requested;
    // Grants just the requested names that are allowed: "Apikey, X-Foo,,Range" becomes "apikey,
    // range". Unknown and empty items are dropped without failing the rest.
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto name = lower(trim(rest.substr(0, comma)));
        // Without a comma this was the last item, and the empty view ends the loop.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (name.empty() || !header_allowed(name)) continue;
        if (!granted.empty()) granted += ", ";
        granted += name;
    }
    if (!granted.empty()) r.set("Access-Control-Allow-Headers", granted);
    // Browsers may reuse the answer for 600 seconds.
    r.set("Access-Control-Max-Age", "600");
    return r;
}

} // namespace zorvu::cors
