/*
 * Answers page requests from the asset table and takes request addresses apart. A raw path is
 * percent-decoded, turned into a list of candidate keys, and the first key the table holds becomes
 * the response, with its content type and, for pages, its content security policy. Decoded bytes
 * stay in a map shared by later requests. The address and query helpers keep path and query still
 * encoded, so decoding happens once, in serve() or query_parameter().
 */
#include "shell/core/asset_server.hpp"

#include "shell/core/csp.hpp"
#include "shell/ground/url.hpp"

#include <array>

namespace shell {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies valid UTF-8 and writes U+FFFD for every byte that starts no valid
// sequence.
std::string sanitize_utf8(std::string_view in) {
    // The lead byte gives the length and the smallest code point that length may encode. E2 82 AC
    // has length 3 and builds 0x2, 0x82, then 0x20AC, which is above 0x800 and is copied.
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) len = 1;
        else if ((c & 0xE0) == 0xC0) {
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            min = 0x10000;
        }
        bool ok = len > 0 && i + len <= in.size();
        std::uint32_t cp = len == 1 ? c : (c & (0xFF >> (len + 1)));
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong forms, values past the Unicode range and surrogates. C0 80 decodes to
        // 0, below the minimum of 0x80, so it is not accepted as a second spelling of NUL.
        if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves one byte only, so a valid sequence right after a broken lead byte is still
            // found.
            ++i;
        }
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

} // namespace

// Malformed escapes stay as literal text: "%41%zz" gives "A%zz". UTF-8 is checked only after all
// escapes are decoded, because one character may span several of them.
std::string percent_decode(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        raw += text[i];
    }
    return sanitize_utf8(raw);
}

std::string content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
    }};
    // The match is case-sensitive, so "a.PNG" falls through to the generic binary type.
    for (const auto& [ext, type] : types)
        if (ends_with(path, ext)) return std::string(type);
    return "application/octet-stream";
}

const std::vector<std::uint8_t>* asset_server::decoded(const std::string& key) const {
    // Only what the table has is kept: misses cost a lookup and hold nothing,
    // so the map never grows past the table whatever a page asks for.
    if (auto it = m_decoded.find(key); it != m_decoded.end()) return &it->second;
    auto bytes = m_assets->get(key);
    if (!bytes) return nullptr;
    return &m_decoded.emplace(key, std::move(*bytes)).first->second;
}

bool is_page(std::string_view key) { return ends_with(key, ".html"); }

// "/about/" tries "/about", "/about.html", "/about/index.html" and last "/index.html". Because of
// that last key, an unknown path gets the start page, and not_found is returned only when the
// table lacks "/index.html" too.
result<asset_response> asset_server::serve(std::string_view raw_path) const {
    std::string_view trimmed = raw_path;
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string path = percent_decode(trimmed);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    const std::string rooted = "/" + path;
    const std::array<std::string, 4> chain{rooted, rooted + ".html", rooted + "/index.html", "/index.html"};
    for (const auto& key : chain) {
        const std::vector<std::uint8_t>* bytes = decoded(key);
        if (!bytes) continue;
        asset_response out;
        out.path = key;
        // Type and path come from the key that matched, not the one requested, so a fallback page
        // is labelled as HTML.
        out.content_type = content_type_for(key);
        if (is_page(key) && m_extend_csp) {
            const auto hashes = m_assets->page_hashes(key);
            // Works on a copy of the page, which leaves the cached bytes unchanged for the next
            // request.
            auto page = apply_csp(m_csp, std::string(bytes->begin(), bytes->end()), hashes);
            out.csp = std::move(page.header);
            out.body.assign(page.page.begin(), page.page.end());
        } else {
            if (is_page(key) && !m_csp.empty()) out.csp = serialize_csp(m_csp);
            out.body = *bytes;
        }
        return out;
    }
    return make_error("not_found", "asset not found: " + rooted);
}

std::optional<request_address> parse_request_address(std::string_view uri) {
    const auto parts = split_url(uri);
    if (!parts || !parts->authority) return std::nullopt;
    request_address out;
    out.scheme = ascii_lower(parts->scheme);
    out.host = ascii_lower(*parts->authority);
    // Scheme and host are lowered for comparison, while the path keeps its case because asset keys
    // are case-sensitive.
    out.path = parts->path.empty() ? "/" : std::string(parts->path);
    if (parts->query) out.query = std::string(*parts->query);
    return out;
}

// Returns the first match. For "a=1&b", "b" gives an empty string, while a name that is absent
// gives nullopt.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
    std::size_t i = 0;
    while (i <= query.size()) {
        std::size_t j = query.find('&', i);
        if (j == std::string_view::npos) j = query.size();
        std::string_view pair = query.substr(i, j - i);
        const auto eq = pair.find('=');
        std::string key(pair.substr(0, eq));
        // Plus signs become spaces before decoding, so an escaped "%2B" still comes out as a real
        // plus.
        for (auto& c : key)
            if (c == '+') c = ' ';
        if (percent_decode(key) == name) {
            std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
            for (auto& c : value)
                if (c == '+') c = ' ';
            return percent_decode(value);
        }
        i = j + 1;
    }
    return std::nullopt;
}

} // namespace shell
