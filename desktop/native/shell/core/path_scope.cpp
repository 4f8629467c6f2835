/*
 * Decides whether a path lies inside a scope's allow and deny patterns. Scope values become rooted
 * patterns when the scope is created; each check then normalises the path, resolves its links and
 * tests the result, with the patterns' starting folders resolved anew. The picks, kept behind a
 * mutex, and the command's own patterns join the lists for that one check. A deny match outweighs
 * an allow match, and a path that matches nothing is refused.
 */
#include "shell/core/path_scope.hpp"

#include <map>

namespace shell {

std::string literal_pattern(std::string_view path) {
    std::string out;
    for (char c : path) {
        // Each special character becomes a set holding only itself: "/a/b*[1]" turns into
        // "/a/b[*][[]1[]]".
        if (c == '*' || c == '?' || c == '[' || c == ']') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// The leading names of a pattern without a wildcard character ("/" when
// the first one has one).
std::string literal_root(std::string_view pattern) {
    std::string root;
    for (std::string_view segment : path_segments(pattern)) {
        if (segment.find_first_of("*?[]") != std::string_view::npos) break;
        root += "/" + std::string(segment);
    }
    return root.empty() ? "/" : root;
}

// A pattern for `root` taken literally, then `rest` ("", "/*", "/**"...).
result<path_pattern> pattern_below(const std::string& root, std::string_view rest) {
    const std::string text = (root == "/" && !rest.empty() ? "" : literal_pattern(root)) + std::string(rest);
    return path_pattern::create(text);
}

// A pattern that starts with a variable: the variable stands for a folder
// taken literally; only what the pattern adds after it is a wildcard.
result<rooted_pattern> below_variable(const std::string& raw, const path_resolver& paths) {
    const auto slash = raw.find('/');
    auto base = paths.expand(raw.substr(0, slash));
    if (!base) return base.take_error();
    const std::string root = normalize_path(*base);
    auto pattern = pattern_below(root, slash == std::string::npos ? "" : std::string_view(raw).substr(slash));
    if (!pattern) return pattern.take_error();
    return rooted_pattern{root, true, std::move(*pattern)};
}

result<rooted_pattern> rooted_pattern_of(const std::string& raw, const path_resolver& paths) {
    if (!raw.empty() && raw[0] == '$') return below_variable(raw, paths);
    auto pattern = path_pattern::create(raw);
    if (!pattern) return pattern.take_error();
    return rooted_pattern{literal_root(raw), true, std::move(*pattern)};
}

// Where each folder a pattern starts from lies now, asked once per test.
class folder_bases {
public:
    // Patterns that share a root get one answer within a check. The reference stays good while
    // other roots are added, because std::map does not move its elements.
    const std::string& of(const std::string& root) {
        auto it = m_bases.find(root);
        if (it == m_bases.end()) it = m_bases.emplace(root, resolve_links(root)).first;
        return it->second;
    }

private:
    std::map<std::string, std::string, std::less<>> m_bases;
};

bool any_matches(const std::vector<rooted_pattern>& list, const std::string& real, folder_bases& bases) {
    for (const auto& p : list)
        if (p.matches(real, p.resolve_root ? bases.of(p.root) : p.root)) return true;
    return false;
}

// The command scopes' patterns added to `allow` and `deny`.
void add_extra(const std::vector<const scope_values*>& extra, const path_resolver& paths,
               std::vector<rooted_pattern>& allow, std::vector<rooted_pattern>& deny) {
    for (const auto* s : extra) {
        if (!s) continue;
        if (auto a = rooted_patterns(s->allow, paths))
            for (auto& p : *a) allow.push_back(std::move(p));
        if (auto d = rooted_patterns(s->deny, paths))
            for (auto& p : *d) deny.push_back(std::move(p));
    }
}

} // namespace

result<std::vector<rooted_pattern>> rooted_patterns(const std::vector<nlohmann::json>& values,
                                                    const path_resolver& paths) {
    std::vector<rooted_pattern> out;
    for (const auto& v : values) {
        // A value without a string under "path" adds no pattern, while one whose pattern cannot be
        // built fails the whole list.
        if (!v.is_object() || !v.contains("path") || !v.at("path").is_string()) continue;
        auto pattern = rooted_pattern_of(v.at("path").get<std::string>(), paths);
        if (!pattern) return pattern.take_error();
        out.push_back(std::move(*pattern));
    }
    return out;
}

result<std::vector<path_pattern>> path_patterns(const std::vector<nlohmann::json>& values, const path_resolver& paths) {
    auto rooted = rooted_patterns(values, paths);
    if (!rooted) return rooted.take_error();
    std::vector<path_pattern> out;
    for (auto& r : *rooted) out.push_back(std::move(r.pattern));
    return out;
}

bool rooted_pattern::matches(std::string_view real, const std::string& base) const {
    if (base == root) return pattern.matches(real);
    // What lies below the folder where it lies, put below the folder as the
    // pattern names it.
    if (base == "/") return pattern.matches(real == "/" ? root : root + std::string(real));
    // The character after the base must be a separator, or "/disk2/dlx" would count as lying below
    // "/disk2/dl".
    if (real.substr(0, base.size()) != base || (real.size() > base.size() && real[base.size()] != '/')) return false;
    // With root "/home/u/Downloads" lying at "/disk2/dl", "/disk2/dl/a.txt" is tested as
    // "/home/u/Downloads/a.txt".
    return pattern.matches(root + std::string(real.substr(base.size())));
}

void picked_paths::allow_file(std::string_view path) {
    const std::string norm = normalize_path(path);
    if (!is_absolute_path(norm)) return;
    const std::string real = resolve_links(norm);
    auto p = pattern_below(real, "");
    if (!p) return;
    // Locked only once the links are resolved, so a slow disk does not hold up threads that read
    // the patterns.
    std::lock_guard lock(m_mutex);
    m_allow.push_back({real, false, std::move(*p)});
}

void picked_paths::allow_directory(std::string_view path, bool recursive) {
    const std::string norm = normalize_path(path);
    if (!is_absolute_path(norm)) return;
    const std::string real = resolve_links(norm);
    auto self = pattern_below(real, "");
    auto below = pattern_below(real, recursive ? "/**" : "/*");
    // Both patterns must exist before either is added: the first admits the folder itself, the
    // second what lies in it.
    if (!self || !below) return;
    std::lock_guard lock(m_mutex);
    m_allow.push_back({real, false, std::move(*self)});
    m_allow.push_back({real, false, std::move(*below)});
}

std::vector<rooted_pattern> picked_paths::patterns() const {
    std::lock_guard lock(m_mutex);
    // The copy is made under the lock, so the caller can walk it while other picks are added.
    return m_allow;
}

result<path_scope> path_scope::create(const scope_values* values, const path_resolver& paths,
                                      const picked_paths* picks) {
    path_scope out;
    out.m_picks = picks;
    // Without values the scope has no patterns of its own; only picks and the command's patterns
    // can then admit a path.
    if (!values) return out;
    auto allow = rooted_patterns(values->allow, paths);
    if (!allow) return allow.take_error();
    auto deny = rooted_patterns(values->deny, paths);
    if (!deny) return deny.take_error();
    out.m_allow = std::move(*allow);
    out.m_deny = std::move(*deny);
    return out;
}

result<std::string> path_scope::check(std::string_view path, last_link last,
                                      const std::vector<const scope_values*>& extra, const path_resolver* paths) const {
    const std::string normalized = normalize_path(path);
    if (!is_absolute_path(normalized)) return make_error("forbidden_path", "forbidden path: " + normalized);
    const std::string real = resolve_links(normalized, last);
    // The scope's own patterns are fixed; the picks and the command's
    // patterns are gathered for this check.
    std::vector<rooted_pattern> allow, deny;
    if (m_picks) allow = m_picks->patterns();
    if (paths) add_extra(extra, *paths, allow, deny);
    folder_bases bases;
    // Both deny lists are tested before an allow match can count, so a deny pattern also overrides
    // a pick.
    const bool denied = any_matches(m_deny, real, bases) || any_matches(deny, real, bases);
    // Answers the resolved path, so that the caller can open the place that was tested instead of
    // following the links again.
    if (!denied && (any_matches(m_allow, real, bases) || any_matches(allow, real, bases))) return real;
    return make_error("forbidden_path", "forbidden path: " + normalized);
}

result<disk_path> path_claim::admit() const {
    // `scope` must be set by now. When `paths` is null, check leaves `extra` out.
    auto real = scope->check(path, last, extra, paths);
    if (!real) return real.take_error();
    return disk_path{path, std::move(*real)};
}

std::string resolve_path(std::string_view path, std::optional<base_directory> base, const path_resolver& paths) {
    // A base is ignored for an absolute path. ".." can climb out of the base ("../x" from
    // "/home/u" gives "/home/x"), so the result still has to pass a scope check.
    if (base && !is_absolute_path(path)) return normalize_path(paths.resolve(*base) + "/" + std::string(path));
    return normalize_path(path);
}

} // namespace shell
