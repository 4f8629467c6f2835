#pragma once

#include "shell/ground/result.hpp"
#include "shell/plugins/http/url.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell::plugins::http {

// A whole exchange (connection to last byte) without a timeoutMs of its own.
inline constexpr std::chrono::milliseconds k_default_timeout = std::chrono::minutes(10);
// The longest timeoutMs taken; a longer one is cut to this.
inline constexpr std::chrono::milliseconds k_max_timeout = std::chrono::minutes(30);

// A request of fetch_bytes as the page gave it, checked: every refusal is
// made here, before any connection.
struct fetch_request {
    std::string method; // GET, HEAD, PUT, POST or DELETE
    https_url url;
    std::vector<std::pair<std::string, std::string>> headers; // as given, in order
    std::chrono::milliseconds timeout = k_default_timeout;

    bool sends_length() const { return method == "PUT" || method == "POST"; }
    // The request line and header block, up to and with the empty line:
    // Host, the page's headers, and Content-Length for PUT and POST.
    std::string head(std::uint64_t body_size) const;
};

// The args {url, method, headers?, timeoutMs?} and the size of the body.
// Errors: code "invalid_args" (a missing or mistyped argument, an unknown
// method, a body with GET, HEAD or DELETE, a header the page may not set or
// cannot send) or "refused" (not an https URL, or one the scope does not
// admit: "url not allowed on the configured scope: <url>").
result<fetch_request> read_fetch_request(const nlohmann::json& args, std::string_view command, std::uint64_t body_size,
                                         const std::vector<const scope_values*>& command_scopes);

// Whether the client sets a header of this name itself, so the page may not.
bool is_client_header(std::string_view name);

} // namespace shell::plugins::http
