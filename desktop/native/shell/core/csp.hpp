#pragma once

#include "shell/core/assets.hpp"

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace shell {

// Placeholders a page writes where the shell puts a fresh nonce per response.
inline constexpr std::string_view k_script_nonce_placeholder = "__ZORVU_SCRIPT_NONCE__";
inline constexpr std::string_view k_style_nonce_placeholder = "__ZORVU_STYLE_NONCE__";

// 128 random bits in hex, usable as a CSP nonce and in an attribute.
std::string make_nonce();

struct csp_page {
    std::string page;   // the text with its placeholders filled in
    std::string header; // the Content-Security-Policy value
};

// The header rule for a page response: each placeholder occurrence gets its
// own fresh nonce, and script-src / style-src get 'self', the nonces and the
// page's hashes of their kind added. Directives keep the map's order.
csp_page apply_csp(const std::map<std::string, std::string>& policy, std::string page,
                   std::span<const csp_hash> hashes);

// "a b; c d" from a directive map (sources as configured).
std::string serialize_csp(const std::map<std::string, std::string>& policy);

} // namespace shell
