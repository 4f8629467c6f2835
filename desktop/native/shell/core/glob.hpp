#pragma once

#include "shell/ground/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// A wildcard pattern over a whole text: '*' any run of characters ('/'
// included), '?' one character, "[abc]", "[a-z]", "[!x]" one of a set.
// Used for window labels and URL scopes.
class wildcard_pattern {
public:
    static result<wildcard_pattern> create(std::string_view text);
    bool matches(std::string_view text) const;
    const std::string& text() const { return m_text; }

private:
    explicit wildcard_pattern(std::string text) : m_text(std::move(text)) {}
    std::string m_text;
};

// A pattern over absolute '/'-separated paths, segment by segment: '*', '?'
// and sets match within one segment; a segment "**" matches any number of
// segments (at the end: at least one, so "/a/**" is everything below /a,
// not /a itself). A wildcard never matches a segment's leading '.': hidden
// entries are reached only by naming them.
class path_pattern {
public:
    static result<path_pattern> create(std::string_view text);
    bool matches(std::string_view normalized_path) const;
    const std::string& text() const { return m_text; }

private:
    path_pattern(std::string text, std::vector<std::string> segments)
        : m_text(std::move(text)), m_segments(std::move(segments)) {}
    bool match_from(std::size_t pi, const std::vector<std::string_view>& path, std::size_t si) const;
    std::string m_text;
    std::vector<std::string> m_segments;
};

} // namespace shell
