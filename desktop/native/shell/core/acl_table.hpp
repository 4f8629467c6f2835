#pragma once

#include <cstdint>

// Layout of a generated resolved permission table (see tools/permissions).
namespace shell {

struct acl_grant_data {
    bool local;             // the program's own pages
    const char* remote_url; // URL pattern of a remote origin, or null
    const char* const* windows;
    std::uint32_t window_count;
    const char* const* webviews;
    std::uint32_t webview_count;
    bool has_scope;
    std::uint64_t scope_id;
};

struct acl_command_data {
    const char* key; // "plugin:<plug-in>|<command>"
    const acl_grant_data* grants;
    std::uint32_t grant_count;
};

// Scope values as JSON array texts: [{"path": "..."}, ...].
struct acl_scope_data {
    std::uint64_t id;
    const char* allow_json;
    const char* deny_json;
};

struct acl_global_scope_data {
    const char* plugin;
    const char* allow_json;
    const char* deny_json;
};

struct acl_table_data {
    const acl_command_data* allowed; // sorted by key
    std::uint32_t allowed_count;
    const acl_command_data* denied;
    std::uint32_t denied_count;
    const acl_scope_data* command_scopes; // sorted by id
    std::uint32_t command_scope_count;
    const acl_global_scope_data* global_scopes; // sorted by plug-in
    std::uint32_t global_scope_count;
    bool app_commands_looked_up;
};

} // namespace shell
