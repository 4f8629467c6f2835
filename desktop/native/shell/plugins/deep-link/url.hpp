#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell::plugins::deep_link {

// A URL as the URL standard's basic parser reads it without a base, for
// URLs of custom schemes (any scheme but http, https, ws, wss, ftp and
// file): surrounding spaces and controls trimmed, tabs and newlines
// dropped, the scheme in lower case, "." and ".." segments resolved, the
// port without leading zeros, and what each part may not hold
// percent-encoded. Bracketed (IPv6) hosts are not read.
struct parsed_url {
    std::string scheme; // lower case, without ':'
    std::string href;   // the normalised text
};

// Nothing when the text is not a URL (no scheme, a forbidden character in
// the host, a bad port...) or its scheme is a special one.
std::optional<parsed_url> parse_custom_url(std::string_view text);

// Whether `scheme` is a valid scheme name that is not a special one.
bool is_custom_scheme(std::string_view scheme);

} // namespace shell::plugins::deep_link
