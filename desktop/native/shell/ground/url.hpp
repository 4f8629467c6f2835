#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// URLs taken apart as the generic syntax writes them,
//
//   scheme ":" ["//" authority] path ["?" query] ["#" fragment]
//   authority = [userinfo "@"] host [":" port]
//
// with no decoding and no case folding: what a part means, and what it may
// hold, is for the reader of that kind of URL to say.
namespace shell {

// Views into the text that was split.
struct url_parts {
    std::string_view scheme; // without its ':'
    // After "//", up to the first '/', '?' or '#'; none without "//".
    std::optional<std::string_view> authority;
    std::optional<std::string_view> userinfo; // before the authority's last '@'
    std::string_view host;                    // an IP literal with its brackets
    std::optional<std::string_view> port;     // after the host's ':'; may be empty
    std::string_view path;                    // "" or, after an authority, from its '/'
    std::optional<std::string_view> query;    // without its '?'
    std::optional<std::string_view> fragment; // without its '#'
};

// Nothing when the text does not begin with a scheme (a letter, then
// letters, digits, '+', '-' and '.', then ':'), or when a host begins with
// '[' and no ']' closes it before the end of the authority or a ':'.
std::optional<url_parts> split_url(std::string_view text);

// A letter, then letters, digits, '+', '-' and '.'.
bool is_scheme_name(std::string_view text);

// The segments of a path ("" or beginning with '/') with its "." and ".."
// segments resolved, spelled out or as %2e in either case (a ".." above the
// first segment stays there); a final one leaves an empty last segment, as
// "/a/b/.." reads "/a/". Views into `path`.
std::vector<std::string_view> url_path_segments(std::string_view path);

// A port's decimal digits (leading zeros allowed) as a number up to 65535;
// nothing for anything else, the empty text included.
std::optional<std::uint16_t> port_number(std::string_view digits);

// ASCII letters in lower case; every other byte as it is.
std::string ascii_lower(std::string_view text);

} // namespace shell
