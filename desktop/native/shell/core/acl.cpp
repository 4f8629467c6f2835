/*
 * Decides whether a command may run for a given caller, and with which scopes. `create` turns the
 * generated table into maps once, compiling wildcard patterns and parsing scope texts, so that bad
 * data fails at start and not during a call. `check` then looks at denials first, next at grants,
 * and collects the scopes of those that match. The scopes it returns are pointers into these maps,
 * so the permission object must outlive any access it gave out.
 */
#include "shell/core/acl.hpp"

namespace shell {

namespace {

// Values that are no objects, lack the key, hold something other than text or have a pattern that
// does not compile are passed over as not matching.
bool any_matches(const std::vector<nlohmann::json>& values, std::string_view key, std::string_view text) {
    for (const auto& v : values) {
        auto it = v.is_object() ? v.find(key) : v.end();
        if (it == v.end() || !it->is_string()) continue;
        auto pattern = wildcard_pattern::create(it->get<std::string>());
        if (pattern && pattern->matches(text)) return true;
    }
    return false;
}

// A null text means no values. Parsing is told not to throw, so broken JSON comes back as
// discarded and becomes an error; so does valid JSON of another kind, such as {}.
result<std::vector<nlohmann::json>> parse_values(const char* text) {
    if (!text) return std::vector<nlohmann::json>{};
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return make_error("invalid_scope", std::string("scope values are not a JSON array: ") + text);
    std::vector<nlohmann::json> out;
    for (auto& v : parsed) out.push_back(std::move(v));
    return out;
}

result<scope_values> parse_scope(const char* allow, const char* deny) {
    auto a = parse_values(allow);
    if (!a) return a.take_error();
    auto d = parse_values(deny);
    if (!d) return d.take_error();
    return scope_values{std::move(*a), std::move(*d)};
}

} // namespace

bool scope_values::admits(std::string_view key, std::string_view text) const {
    return !any_matches(deny, key, text) && any_matches(allow, key, text);
}

std::string acl_refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

// "plugin:window|show" gives "window" and "show". A missing bar or an empty side gives nothing,
// and only the first bar splits, so "plugin:a|b|c" has the command "b|c". The parts are views into
// `name` and must not outlive it.
std::optional<plugin_command_name> parse_plugin_command(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
    return plugin_command_name{rest.substr(0, bar), rest.substr(bar + 1)};
}

// One pattern that does not compile fails the whole table. A key listed twice gathers the grants
// of both entries, and a key without grants still gets an entry.
result<std::map<std::string, std::vector<acl::grant>, std::less<>>> acl::compile(const acl_command_data* data,
                                                                                 std::uint32_t count) {
    std::map<std::string, std::vector<grant>, std::less<>> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto& grants = out[data[i].key];
        for (std::uint32_t g = 0; g < data[i].grant_count; ++g) {
            const auto& src = data[i].grants[g];
            grant dst{src.local, std::nullopt, {}, {}, std::nullopt};
            if (src.remote_url) {
                auto p = wildcard_pattern::create(src.remote_url);
                if (!p) return p.take_error();
                dst.remote = std::move(*p);
            }
            for (std::uint32_t w = 0; w < src.window_count; ++w) {
                auto p = wildcard_pattern::create(src.windows[w]);
                if (!p) return p.take_error();
                dst.windows.push_back(std::move(*p));
            }
            for (std::uint32_t w = 0; w < src.webview_count; ++w) {
                auto p = wildcard_pattern::create(src.webviews[w]);
                if (!p) return p.take_error();
                dst.webviews.push_back(std::move(*p));
            }
            // The id stays empty for a grant without scope, so that an id of 0 remains usable.
            if (src.has_scope) dst.scope_id = src.scope_id;
            grants.push_back(std::move(dst));
        }
    }
    return out;
}

result<acl> acl::create(const acl_table_data& table) {
    acl out;
    auto allowed = compile(table.allowed, table.allowed_count);
    if (!allowed) return allowed.take_error();
    out.m_allowed = std::move(*allowed);
    auto denied = compile(table.denied, table.denied_count);
    if (!denied) return denied.take_error();
    out.m_denied = std::move(*denied);
    for (std::uint32_t i = 0; i < table.command_scope_count; ++i) {
        const auto& s = table.command_scopes[i];
        auto values = parse_scope(s.allow_json, s.deny_json);
        if (!values) return values.take_error();
        // Assignment means the last entry wins if an id appears twice.
        out.m_command_scopes[s.id] = std::move(*values);
    }
    for (std::uint32_t i = 0; i < table.global_scope_count; ++i) {
        const auto& s = table.global_scopes[i];
        auto values = parse_scope(s.allow_json, s.deny_json);
        if (!values) return values.take_error();
        out.m_global_scopes[s.plugin] = std::move(*values);
    }
    out.m_app_commands_looked_up = table.app_commands_looked_up;
    return out;
}

// Local pages need a local grant, other pages one whose URL pattern matches; neither stands in for
// the other. After that a single match among window or web view labels is enough. A grant that
// lists neither matches nobody.
bool acl::matches(const grant& g, const acl_caller& caller) {
    if (caller.local) {
        if (!g.local) return false;
    } else if (!g.remote || !g.remote->matches(caller.page_url)) {
        return false;
    }
    for (const auto& w : g.windows)
        if (w.matches(caller.window_label)) return true;
    for (const auto& w : g.webviews)
        if (w.matches(caller.webview_label)) return true;
    return false;
}

// One matching denial refuses the call whatever the grants say. An unknown key, and a known one
// with no matching grant, give the same refusal text.
result<acl_access> acl::check(std::string_view key, const acl_caller& caller) const {
    if (auto it = m_denied.find(key); it != m_denied.end()) {
        for (const auto& g : it->second)
            if (matches(g, caller)) return make_error("acl", acl_refusal(key));
    }
    auto it = m_allowed.find(key);
    if (it == m_allowed.end()) return make_error("acl", acl_refusal(key));
    acl_access access;
    bool granted = false;
    // The loop goes on after the first match, because each matching grant may add a scope of its
    // own.
    for (const auto& g : it->second) {
        if (!matches(g, caller)) continue;
        granted = true;
        if (g.scope_id) {
            if (auto s = m_command_scopes.find(*g.scope_id); s != m_command_scopes.end())
                access.command_scopes.push_back(&s->second);
        }
    }
    if (!granted) return make_error("acl", acl_refusal(key));
    // Stays null for a program's own command, which has no plug-in part, and for a plug-in without
    // global values.
    if (auto parts = parse_plugin_command(key)) access.global_scope = global_scope(parts->plugin);
    return access;
}

std::vector<std::string> acl::allowed_keys() const {
    std::vector<std::string> out;
    for (const auto& [key, _] : m_allowed) out.push_back(key);
    return out;
}

// Null means that nothing is recorded for the plug-in, which differs from an entry with empty
// lists.
const scope_values* acl::global_scope(std::string_view plugin) const {
    auto it = m_global_scopes.find(plugin);
    return it == m_global_scopes.end() ? nullptr : &it->second;
}

const scope_values* acl::command_scope(std::uint64_t id) const {
    auto it = m_command_scopes.find(id);
    return it == m_command_scopes.end() ? nullptr : &it->second;
}

} // namespace shell
