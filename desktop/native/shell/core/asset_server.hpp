#pragma once

#include "shell/core/assets.hpp"
#include "shell/ground/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct asset_response {
    std::string path; // the table key that answered
    std::string content_type;
    std::optional<std::string> csp; // only for pages
    std::vector<std::uint8_t> body;
};

// Answers page requests from the asset table: path normalisation, the
// fallback chain ending at the page, content types, and the policy header
// with fresh nonces on pages. Each asset is decoded once, on its first
// request, and kept (the table is a few megabytes decoded; every page of
// every window asks for the same few assets). Main thread only.
class asset_server {
public:
    asset_server(const asset_provider& assets, std::map<std::string, std::string> csp, bool extend_csp)
        : m_assets(&assets), m_csp(std::move(csp)), m_extend_csp(extend_csp) {}

    // `raw_path` is the URL path as requested (percent-encoded, no query).
    // Fails with "asset not found: <path>" when nothing in the chain exists.
    result<asset_response> serve(std::string_view raw_path) const;

private:
    // The decoded bytes of a table key, or nothing when it has none.
    const std::vector<std::uint8_t>* decoded(const std::string& key) const;

    const asset_provider* m_assets;
    mutable std::map<std::string, std::vector<std::uint8_t>, std::less<>> m_decoded;
    std::map<std::string, std::string> m_csp;
    bool m_extend_csp;
};

// Whether the asset of a table key is a page, served with the policy header.
bool is_page(std::string_view key);

// Percent-decodes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);
std::string content_type_for(std::string_view path);

// Parts of a request address "scheme://host/path?query#fragment"
// (split as ground/url.hpp splits any URL).
struct request_address {
    std::string scheme; // in lower case
    std::string host;   // the whole authority, in lower case
    std::string path;   // still percent-encoded, "/" when empty
    std::string query;
};
std::optional<request_address> parse_request_address(std::string_view uri);
// The value of one query parameter, decoded ('+' is a space), or nothing.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name);

} // namespace shell
