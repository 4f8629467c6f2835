/*
 * Decides whether a path may be used by matching its normalised text against allow and deny
 * patterns. create turns scope values into the two lists, picks made later are appended as literal
 * patterns, and check reads both under the mutex those additions take. A deny match outweighs an
 * allow match, and a path that matches nothing is refused. resolve_path belongs before check,
 * which refuses whatever is still relative.
 */
#include "shell/plugins/fs/scope.hpp"

namespace shell::plugins::fs {

// Each wildcard character gets a set of its own: "/a/b*[1]" becomes "/a/b[*][[]1[]]".
std::string literal_pattern(std::string_view path) {
    std::string out;
    for (char c : path) {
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

result<std::vector<path_pattern>> path_patterns(const std::vector<nlohmann::json>& values, const path_resolver& paths) {
    std::vector<path_pattern> out;
    for (const auto& v : values) {
        // Values of another shape are passed over; they do not fail the list.
        if (!v.is_object() || !v.contains("path") || !v.at("path").is_string()) continue;
        // A leading variable stands for a folder taken literally; only what
        // the pattern adds after it is a wildcard.
        const std::string raw = v.at("path").get<std::string>();
        std::string text = raw;
        if (!raw.empty() && raw[0] == '$') {
            // "$X/a*" has its slash at 2, so "$X" is expanded and escaped while "/a*" stays a
            // pattern. Without a slash, substr takes the whole text as the variable.
            const auto slash = raw.find('/');
            auto base = paths.expand(raw.substr(0, slash));
            if (!base) return base.take_error();
            text = literal_pattern(normalize_path(*base)) + (slash == std::string::npos ? "" : raw.substr(slash));
        }
        auto pattern = path_pattern::create(text);
        if (!pattern) return pattern.take_error();
        out.push_back(std::move(*pattern));
    }
    return out;
}

result<path_scope> path_scope::create(const scope_values* values, const path_resolver& paths) {
    path_scope out;
    // The empty scope has no allow pattern, so it admits nothing by itself until a pick is added.
    if (!values) return out;
    auto allow = path_patterns(values->allow, paths);
    if (!allow) return allow.take_error();
    auto deny = path_patterns(values->deny, paths);
    if (!deny) return deny.take_error();
    out.m_allow = std::move(*allow);
    out.m_deny = std::move(*deny);
    return out;
}

// A mutex cannot be moved, so the new object starts with its own and only the source needs
// locking.
path_scope::path_scope(path_scope&& other) noexcept {
    std::lock_guard lock(other.m_mutex);
    m_allow = std::move(other.m_allow);
    m_deny = std::move(other.m_deny);
}

path_scope& path_scope::operator=(path_scope&& other) noexcept {
    if (this != &other) {
        // Both mutexes are taken together without risk of deadlock, even if two threads assign in
        // opposite directions. Self-assignment is kept out above because it would lock one mutex
        // twice.
        std::scoped_lock lock(m_mutex, other.m_mutex);
        m_allow = std::move(other.m_allow);
        m_deny = std::move(other.m_deny);
    }
    return *this;
}

result<std::string> path_scope::check(std::string_view path, const std::vector<const scope_values*>& extra,
                                      const path_resolver* paths) const {
    const std::string normalized = normalize_path(path);
    auto refuse = [&]() -> result<std::string> {
        return make_error("forbidden_path", "forbidden path: " + normalized);
    };
    if (!is_absolute_path(normalized)) return refuse();
    std::vector<path_pattern> extra_allow, extra_deny;
    if (paths) {
        for (const auto* s : extra) {
            if (!s) continue;
            if (auto a = path_patterns(s->allow, *paths)) for (auto& p : *a) extra_allow.push_back(std::move(p));
            if (auto d = path_patterns(s->deny, *paths)) for (auto& p : *d) extra_deny.push_back(std::move(p));
        }
    }
    // The extra patterns are local and built before this, so the lock covers only the matching.
    std::lock_guard lock(m_mutex);
    auto any = [&](const std::vector<path_pattern>& list) {
        for (const auto& p : list)
            if (p.matches(normalized)) return true;
        return false;
    };
    if (any(m_deny) || any(extra_deny)) return refuse();
    if (any(m_allow) || any(extra_allow)) return normalized;
    return refuse();
}

void path_scope::allow_file(std::string_view path) {
    const std::string norm = normalize_path(path);
    if (!is_absolute_path(norm)) return;
    auto p = path_pattern::create(literal_pattern(norm));
    if (!p) return;
    std::lock_guard lock(m_mutex);
    m_allow.push_back(std::move(*p));
}

void path_scope::allow_directory(std::string_view path, bool recursive) {
    const std::string norm = normalize_path(path);
    if (!is_absolute_path(norm)) return;
    const std::string base = literal_pattern(norm);
    auto self = path_pattern::create(base);
    auto below = path_pattern::create((base == "/" ? "" : base) + (recursive ? "/**" : "/*"));
    if (!self || !below) return;
    std::lock_guard lock(m_mutex);
    m_allow.push_back(std::move(*self));
    m_allow.push_back(std::move(*below));
}

std::string resolve_path(std::string_view path, std::optional<base_directory> base, const path_resolver& paths) {
    // Folding comes after joining, so "../b" under "/home/a" becomes "/home/b", and that result is
    // what gets tested.
    if (base && !is_absolute_path(path)) return normalize_path(paths.resolve(*base) + "/" + std::string(path));
    return normalize_path(path);
}

} // namespace shell::plugins::fs
