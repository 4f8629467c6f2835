/*
 * Compiles and matches two kinds of wildcard pattern: one over a whole text, one over absolute
 * paths. Both create functions refuse malformed text up front, and both kinds rely on the same
 * character matcher, match. A path pattern is split into segments once; match_from then walks
 * pattern and path segments side by side, handles "**" itself and hands each other pair to match.
 */
#include "shell/core/glob.hpp"

#include "shell/core/paths.hpp"

namespace shell {

namespace {

// Checks that every '[' has its ']' (a set needs at least one member).
bool sets_balanced(std::string_view p) {
    // "[]" and "[!]" are refused, since the ']' counts as a member and nothing closes the set;
    // "[]a]" passes. match_set reads a leading ']' the same way, and the two must stay in step.
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '[') continue;
        std::size_t j = i + 1;
        if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
        if (j < p.size() && p[j] == ']') ++j; // a leading ']' is a member
        while (j < p.size() && p[j] != ']') ++j;
        if (j >= p.size()) return false;
        i = j;
    }
    return true;
}

// Matches the set starting at p[i] == '['; returns the index after ']'.
std::size_t match_set(std::string_view p, std::size_t i, char c, bool& matched) {
    std::size_t j = i + 1;
    bool negate = false;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        negate = true;
        ++j;
    }
    bool hit = false;
    bool first = true;
    while (j < p.size() && (p[j] != ']' || first)) {
        first = false;
        // A range needs an end before the ']': "[a-z]" is a range, while in "[a-]" the '-' is an
        // ordinary member.
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            if (c >= p[j] && c <= p[j + 2]) hit = true;
            j += 3;
        } else {
            if (c == p[j]) hit = true;
            ++j;
        }
    }
    // For "[!x]" and 'y' there is no hit but negate is set, so the set matches; for 'x' both are
    // true and it does not.
    matched = hit != negate;
    return j + 1;
}

// Classic backtracking match; `stop` is a character that wildcards do not
// match ('\0' for none); `leading_dot` keeps wildcards off a leading '.'.
bool match(std::string_view p, std::string_view t, char stop, bool leading_dot) {
    // Tells whether a wildcard may take the character at `i`; it applies to '*', '?' and sets
    // alike, while a literal in the pattern is not held to it.
    auto wild_ok = [&](std::size_t i) { return t[i] != stop && !(leading_dot && i == 0 && t[i] == '.'); };
    std::size_t pi = 0, ti = 0;
    std::size_t star_p = std::string_view::npos, star_t = 0;
    while (ti < t.size()) {
        if (pi < p.size()) {
            const char pc = p[pi];
            if (pc == '*') {
                // The star first takes nothing; its place and the text position are kept for a
                // retry.
                star_p = pi++;
                star_t = ti;
                continue;
            }
            if (pc == '?') {
                if (wild_ok(ti)) {
                    ++pi;
                    ++ti;
                    continue;
                }
            } else if (pc == '[') {
                bool hit = false;
                const std::size_t next = match_set(p, pi, t[ti], hit);
                if (hit && wild_ok(ti)) {
                    pi = next;
                    ++ti;
                    continue;
                }
            } else if (pc == t[ti]) {
                ++pi;
                ++ti;
                continue;
            }
        }
        // On a mismatch the latest star takes one more character and matching resumes behind it.
        // "a*b" on "acb": 'b' fails against 'c', the star takes 'c', then 'b' matches. Only the
        // latest star needs retrying, as whatever an earlier one could give up the later one can
        // absorb.
        if (star_p != std::string_view::npos && wild_ok(star_t)) {
            pi = star_p + 1;
            ti = ++star_t;
            continue;
        }
        return false;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The text is used up, so only stars, which may match nothing, can be left over.
    return pi == p.size();
}

} // namespace

result<wildcard_pattern> wildcard_pattern::create(std::string_view text) {
    if (!sets_balanced(text)) return make_error("invalid_pattern", "unclosed '[' in pattern " + std::string(text));
    return wildcard_pattern(std::string(text));
}

bool wildcard_pattern::matches(std::string_view text) const { return match(m_text, text, '\0', false); }

result<path_pattern> path_pattern::create(std::string_view text) {
    if (text.empty() || text[0] != '/')
        return make_error("invalid_pattern", "path pattern is not absolute: " + std::string(text));
    if (!sets_balanced(text)) return make_error("invalid_pattern", "unclosed '[' in pattern " + std::string(text));
    std::vector<std::string> segments;
    for (auto seg : path_segments(text)) {
        // Matching compares segments as text and resolves nothing, so "." and ".." have no meaning
        // in a pattern.
        if (seg == "." || seg == "..")
            return make_error("invalid_pattern", "path pattern is not normalised: " + std::string(text));
        if (seg.find("**") != std::string_view::npos && seg != "**")
            return make_error("invalid_pattern", "'**' must be a whole segment: " + std::string(text));
        segments.emplace_back(seg);
    }
    return path_pattern(std::string(text), std::move(segments));
}

bool path_pattern::match_from(std::size_t pi, const std::vector<std::string_view>& path, std::size_t si) const {
    // Pattern and path must end together: "/a" does not match "/a/b".
    if (pi == m_segments.size()) return si == path.size();
    if (m_segments[pi] == "**") {
        const bool last = pi + 1 == m_segments.size();
        // Zero segments in the middle, at least one at the end; never a
        // hidden segment.
        for (std::size_t take = last ? 1 : 0; si + take <= path.size(); ++take) {
            // Each round adds one segment to the run, so only the newest needs the check. A hidden
            // one ends the search, because every longer run would contain it too.
            if (take > 0 && path[si + take - 1].front() == '.') return false;
            if (match_from(pi + 1, path, si + take)) return true;
        }
        return false;
    }
    if (si == path.size()) return false;
    // The `true` applies to each segment's first character: "*.txt" does not match ".x.txt", but
    // ".*" matches ".git" because its dot is literal.
    if (!match(m_segments[pi], path[si], '/', true)) return false;
    return match_from(pi + 1, path, si + 1);
}

bool path_pattern::matches(std::string_view normalized_path) const {
    if (normalized_path.empty() || normalized_path[0] != '/') return false;
    return match_from(0, path_segments(normalized_path), 0);
}

} // namespace shell
