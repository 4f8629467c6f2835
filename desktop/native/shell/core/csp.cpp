/*
 * Builds the Content-Security-Policy header of a page together with the page text it belongs to.
 * apply_csp splits the configured policy into source lists, writes nonces into the page, adds
 * those same nonces and the matching hashes to the script and style directives, and serialises the
 * result. Page and header must be sent as a pair, since the nonces differ on each call.
 */
#include "shell/core/csp.hpp"

#include <openssl/rand.h>

#include <sstream>
#include <stdexcept>
#include <vector>

namespace shell {

namespace {

std::vector<std::string> split_sources(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    std::string item;
    while (in >> item) out.push_back(item);
    return out;
}

std::string join_sources(const std::vector<std::string>& sources) {
    std::string out;
    for (const auto& s : sources) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

// Replaces every occurrence of `placeholder` by its own fresh nonce.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder) {
    std::vector<std::string> nonces;
    std::size_t at = 0;
    while ((at = page.find(placeholder, at)) != std::string::npos) {
        nonces.push_back(make_nonce());
        page.replace(at, placeholder.size(), nonces.back());
        // Skipping past the inserted nonce resumes the search in text not yet looked at.
        at += nonces.back().size();
    }
    return nonces;
}

void extend(std::map<std::string, std::vector<std::string>>& directives, const std::string& name,
            const std::vector<std::string>& nonces, std::span<const csp_hash> hashes, csp_hash_kind kind) {
    bool any_hash = false;
    for (const auto& h : hashes) any_hash = any_hash || h.kind == kind;
    // With nothing to add, the directive must not be created: the lookup below would insert it,
    // and browsers stop falling back to default-src once a specific directive exists.
    if (nonces.empty() && !any_hash) return;
    auto& sources = directives[name];
    bool has_self = false;
    for (const auto& s : sources) has_self = has_self || s == "'self'";
    // A directive created just now has an empty list, so without this the page's own files would
    // be blocked. With one nonce n it becomes "'self' 'nonce-n'".
    if (!has_self) sources.insert(sources.begin(), "'self'");
    for (const auto& n : nonces) sources.push_back("'nonce-" + n + "'");
    for (const auto& h : hashes)
        if (h.kind == kind) sources.emplace_back(h.source);
}

} // namespace

std::string make_nonce() {
    unsigned char raw[16];
    // A failed random source throws, so a page never goes out with a predictable nonce. The 16
    // bytes become 32 hex digits, 0xa7 giving "a7".
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random source for a CSP nonce");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

csp_page apply_csp(const std::map<std::string, std::string>& policy, std::string page,
                   std::span<const csp_hash> hashes) {
    std::map<std::string, std::vector<std::string>> directives;
    for (const auto& [name, sources] : policy) directives[name] = split_sources(sources);
    const auto script_nonces = fill_nonces(page, k_script_nonce_placeholder);
    const auto style_nonces = fill_nonces(page, k_style_nonce_placeholder);
    extend(directives, "script-src", script_nonces, hashes, csp_hash_kind::script);
    extend(directives, "style-src", style_nonces, hashes, csp_hash_kind::style);
    std::map<std::string, std::string> out;
    for (const auto& [name, sources] : directives) out[name] = join_sources(sources);
    return csp_page{std::move(page), serialize_csp(out)};
}

std::string serialize_csp(const std::map<std::string, std::string>& policy) {
    std::string out;
    for (const auto& [name, sources] : policy) {
        if (!out.empty()) out += "; ";
        out += name;
        const auto parts = split_sources(sources);
        // A directive without sources is written as its bare name, as upgrade-insecure-requests
        // needs. Splitting and joining again reduces runs of whitespace to single spaces.
        if (!parts.empty()) out += " " + join_sources(parts);
    }
    return out;
}

} // namespace shell
