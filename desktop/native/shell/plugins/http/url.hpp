#pragma once

#include "shell/core/acl.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::plugins::http {

// An https URL as the client sends it: the host in lower case (an IPv6
// literal without its brackets), the port (443 when none is given), and the
// path with its "." and ".." segments resolved (spelled out or as %2e, as
// a browser's URL parser resolves them; a final one leaves a '/'). The
// query is kept as it came, with its '?'.
struct https_url {
    std::string host;
    bool ip_literal = false;
    bool ipv6 = false;
    std::uint16_t port = 443;
    std::string path; // never empty: "/" at least
    std::string query;

    // The request target: path and query.
    std::string target() const { return path + query; }
    // The Host header's value: the host (an IPv6 one in brackets), with the
    // port unless it is 443.
    std::string authority() const;
};

// Nothing when `text` is not an https URL with a host, or holds what such a
// URL never holds once a browser has written it out: user info ('@' before
// the host), a fragment, a character outside printable ASCII, a space, one
// of " < > \ ` { }, a '%' not followed by two hex digits, a host of other
// characters than letters, digits, '-' and '.' (or a numeric host that is
// not four decimal parts), a port out of range or empty.
std::optional<https_url> parse_https_url(std::string_view text);

// The command scope of fetch_bytes: entries {"endpoint": "https://…"}. A URL
// is admitted when some allow entry's endpoint admits it and no deny
// entry's does: the same host and port, and a path that is the endpoint's
// path (without a final '/') followed by '/' and at least one more
// character, compared once both are parsed and normalised as above. An
// endpoint that is not such a URL, or has a query, admits nothing.
bool endpoint_admits(std::string_view endpoint, const https_url& url);
bool scope_admits(const std::vector<const scope_values*>& command_scopes, const https_url& url);

} // namespace shell::plugins::http
