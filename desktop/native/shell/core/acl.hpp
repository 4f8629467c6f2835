#pragma once

#include "shell/core/acl_table.hpp"
#include "shell/core/glob.hpp"
#include "shell/ground/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Allow and deny values of one scope, as JSON objects ({"path": ...}).
struct scope_values {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;

    // Whether the wildcard pattern under `key` ({"url": "https://*"}) of an
    // allow value matches `text` and that of no deny value does.
    bool admits(std::string_view key, std::string_view text) const;
};

// Who is calling: the window and web view the message arrived on, and
// whether the page is one the shell serves itself.
struct acl_caller {
    std::string_view window_label;
    std::string_view webview_label;
    bool local = true;
    std::string_view page_url;
};

// What a granted call may reach.
struct acl_access {
    std::vector<const scope_values*> command_scopes; // of the matching grants
    const scope_values* global_scope = nullptr;      // of the command's plug-in
};

// The run-time permission authority over the resolved table: every plug-in
// command is looked up here before it runs.
class acl {
public:
    static result<acl> create(const acl_table_data& table);

    // The access a call gets, or "Command <key> not allowed by ACL".
    result<acl_access> check(std::string_view key, const acl_caller& caller) const;

    std::vector<std::string> allowed_keys() const;
    const scope_values* global_scope(std::string_view plugin) const;
    const scope_values* command_scope(std::uint64_t id) const;
    bool app_commands_looked_up() const { return m_app_commands_looked_up; }

private:
    struct grant {
        bool local;
        std::optional<wildcard_pattern> remote;
        std::vector<wildcard_pattern> windows;
        std::vector<wildcard_pattern> webviews;
        std::optional<std::uint64_t> scope_id;
    };
    static bool matches(const grant& g, const acl_caller& caller);
    static result<std::map<std::string, std::vector<grant>, std::less<>>> compile(const acl_command_data* data,
                                                                                  std::uint32_t count);

    std::map<std::string, std::vector<grant>, std::less<>> m_allowed;
    std::map<std::string, std::vector<grant>, std::less<>> m_denied;
    std::map<std::uint64_t, scope_values> m_command_scopes;
    std::map<std::string, scope_values, std::less<>> m_global_scopes;
    bool m_app_commands_looked_up = false;
};

std::string acl_refusal(std::string_view key);

// "plugin:<id>|<command>" split into its parts; nothing when the name does
// not have that form.
struct plugin_command_name {
    std::string_view plugin;
    std::string_view command;
};
std::optional<plugin_command_name> parse_plugin_command(std::string_view name);

} // namespace shell
