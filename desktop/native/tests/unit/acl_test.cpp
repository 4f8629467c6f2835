/*
 * Pins the permission table compiled into the program to a hand-written list of keys, windows and
 * scopes, then tries the access rules on it and on tiny tables made in the tests. The raw arrays
 * are read directly to look at single grants, while shell::acl::create turns the same data into
 * the object that answers allowed_keys, command_scope, global_scope and check. A deliberate change
 * of permissions therefore has to be made here too, often in more than one test. The last test
 * covers the splitting of a command key into plug-in and command, which needs no table.
 */
#include "support.hpp"

#include "shell/core/acl.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

extern const shell::acl_table_data zorvu_permission_table;

namespace {

// Compared as a vector with the windows of a grant, so the order counts as well as the names. The
// labels stand in alphabetical order, and a new one has to go in at its place.
const std::vector<std::string> k_labels{"auth",    "help", "main",     "qr-pairing",
                                        "receive", "send", "settings", "transfer-history"};

// Every key the resolved table must grant, by plug-in.
const std::map<std::string, std::string> k_expected_keys{
    {"app", "bundle_type identifier name register_listener remove_listener set_dock_visibility shell_version version"},
    {"autostart", "disable enable is_enabled"},
    {"clipboard-manager", "read_text write_text"},
    {"deep-link", "get_current"},
    {"dialog", "message open save"},
    {"event", "emit emit_to listen unlisten"},
    {"fs", "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file read_text_file "
           "read_text_file_lines read_text_file_lines_next remove rename seek stat truncate unwatch watch write "
           "write_file write_text_file"},
    {"http", "fetch fetch_bytes fetch_cancel fetch_cancel_body fetch_read_body fetch_send"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu", "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
             "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
             "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"notification", "batch cancel check_permissions create_channel delete_channel get_active get_pending "
                     "is_permission_granted list_channels notify permission_state register_action_types "
                     "register_listener remove_active request_permission show"},
    {"opener", "open_path open_url reveal_item_in_dir"},
    {"os", "arch exe_extension family locale os_type platform version"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"process", "exit restart"},
    {"resources", "close"},
    {"shell", "open"},
    {"store", "clear delete entries get get_store has keys length load reload reset save set values"},
    {"tray", "get_by_id new remove_by_id set_icon set_icon_as_template set_menu set_show_menu_on_left_click "
             "set_temp_dir_path set_title set_tooltip set_visible"},
    {"webview", "create_webview_window get_all_webviews internal_toggle_devtools webview_position webview_size"},
    {"window", "available_monitors close create current_monitor cursor_position get_all_windows hide "
               "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated "
               "is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
               "is_resizable is_visible monitor_from_point outer_position outer_size primary_monitor scale_factor "
               "set_focus set_title show theme title"},
};

// Splits at any run of white space. The long lists above are adjacent literals that the compiler
// joins with nothing between them, so the blank before a closing quote matters: without it
// "read_text_file" and "read_text_file_lines" would become one word.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Keeps order and duplicates, which the scope test relies on. An entry without the key, or with a
// value that is no string, throws and so fails the test that asked.
std::vector<std::string> values_of(const std::vector<nlohmann::json>& values, const char* key) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(v.at(key).get<std::string>());
    return out;
}

// Compares the list and the table as sets, so a missing key fails just as an extra one does.
TEST(resolved_table, grants_the_178_keys_of_21_plugins_and_nothing_else) {
    std::set<std::string> expected;
    // Builds full keys from the short lists: "fs" with "read_dir" gives "plugin:fs|read_dir".
    for (const auto& [plugin, commands] : k_expected_keys)
        for (const auto& c : words(commands)) expected.insert("plugin:" + plugin + "|" + c);
    // These two counts check the hand-written list, not the table. Adding a key means changing the
    // list, the count and the name of the test together.
    EXPECT_EQ(k_expected_keys.size(), 21u);
    EXPECT_EQ(expected.size(), 178u);

    auto table = shell::acl::create(zorvu_permission_table);
    ASSERT_TRUE(table);
    const auto keys = table->allowed_keys();
    // The set drops the order, so the next line checks the sorting on the vector as it was
    // returned.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(zorvu_permission_table.denied_count, 0u);
    EXPECT_FALSE(table->app_commands_looked_up());
}

// Walks the raw arrays instead of asking check(), because a grant that is too wide, say for one
// window more, would not show in a yes or no answer for the right windows.
TEST(resolved_table, every_grant_is_local_to_the_eight_windows_autostart_to_settings_objects_to_send_and_receive) {
    std::map<std::string, std::uint32_t> grant_counts;
    for (std::uint32_t i = 0; i < zorvu_permission_table.allowed_count; ++i) {
        const auto& cmd = zorvu_permission_table.allowed[i];
        // Kept by key for the counts after the loop, where the number of grants tells how many
        // permissions reach a command.
        grant_counts[cmd.key] = cmd.grant_count;
        for (std::uint32_t g = 0; g < cmd.grant_count; ++g) {
            const auto& grant = cmd.grants[g];
            SCOPED_TRACE(cmd.key);
            EXPECT_TRUE(grant.local);
            EXPECT_EQ(grant.remote_url, nullptr);
            std::vector<std::string> windows(grant.windows, grant.windows + grant.window_count);
            const bool autostart = std::string_view(cmd.key).starts_with("plugin:autostart|");
            const bool objects = std::string_view(cmd.key) == "plugin:http|fetch_bytes";
            // Three cases: autostart commands belong to settings alone, fetch_bytes to receive and
            // send, and the other commands to the eight labels.
            const std::vector<std::string> expected = autostart ? std::vector<std::string>{"settings"}
                                                      : objects ? std::vector<std::string>{"receive", "send"}
                                                                : k_labels;
            EXPECT_EQ(windows, expected);
            EXPECT_EQ(grant.webview_count, 0u);
            // Two commands carry a scope of their own. Their ids, 1 for open_path and 2 for
            // fetch_bytes, are the ones the next test looks up with command_scope().
            EXPECT_EQ(grant.has_scope, std::string_view(cmd.key) == "plugin:opener|open_path" || objects);
            // The id is compared only for a grant that has a scope; for the others nothing is
            // expected of it.
            if (grant.has_scope) {
                EXPECT_EQ(grant.scope_id, objects ? 2u : 1u);
            }
        }
    }
    // Keys two permissions reach carry two alike grants.
    for (const char* key : {"plugin:event|listen", "plugin:event|emit_to", "plugin:fs|write_file", "plugin:fs|mkdir",
                            "plugin:fs|read_file"})
        EXPECT_EQ(grant_counts[key], 2u) << key;
    // operator[] yields 0 for a key that is not in the map, so a command that vanished from the
    // table fails here instead of being passed over.
    for (const char* key :
         {"plugin:fs|exists", "plugin:window|show", "plugin:opener|open_path", "plugin:http|fetch_bytes"})
        EXPECT_EQ(grant_counts[key], 1u) << key;
}

// Scope lists are compared entry by entry in table order, so moving a permission can fail this
// test even when the paths stay the same.
TEST(resolved_table, scopes_are_the_opener_path_scope_the_object_store_endpoint_and_two_global_scopes) {
    auto table = shell::acl::create(zorvu_permission_table);
    ASSERT_TRUE(table);
    ASSERT_EQ(zorvu_permission_table.command_scope_count, 2u);
    const auto* open_path = table->command_scope(1);
    ASSERT_NE(open_path, nullptr);
    EXPECT_EQ(values_of(open_path->allow, "path"), (std::vector<std::string>{"$TEMP/**", "$DOWNLOAD/**"}));
    // The endpoint of the build's profile, filled in at build time.
    const auto* objects = table->command_scope(2);
    ASSERT_NE(objects, nullptr);
    EXPECT_EQ(values_of(objects->allow, "endpoint"), (std::vector<std::string>{ZORVU_BUCKET_ENDPOINT}));
    EXPECT_TRUE(objects->deny.empty());

    const auto* fs = table->global_scope("fs");
    ASSERT_NE(fs, nullptr);
    std::vector<std::string> app_dirs;
    for (const char* v : {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}) {
        app_dirs.push_back(v);
        app_dirs.push_back(std::string(v) + "/*");
    }
    // The ten folder entries are expected twice, since the table keeps what it was given without
    // merging duplicates. In all that makes 2 + 10 + 10 + 7 = 29 paths.
    std::vector<std::string> expected{"$DOWNLOAD", "$DOWNLOAD/*"};
    expected.insert(expected.end(), app_dirs.begin(), app_dirs.end());
    expected.insert(expected.end(), app_dirs.begin(), app_dirs.end());
    for (const char* v :
         {"$HOME/**", "$DOWNLOAD/**", "$DESKTOP/**", "$DOCUMENT/**", "$PICTURE/**", "$TEMP/**", "/Volumes/**"})
        expected.push_back(v);
    EXPECT_EQ(values_of(fs->allow, "path"), expected);
    EXPECT_TRUE(fs->deny.empty());

    const auto* opener = table->global_scope("opener");
    ASSERT_NE(opener, nullptr);
    EXPECT_EQ(values_of(opener->allow, "url"),
              (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    // The two global scopes are those of fs and opener. The endpoint of http is a command scope,
    // so asking for a global one of that plug-in gives null.
    EXPECT_EQ(zorvu_permission_table.global_scope_count, 2u);
    EXPECT_EQ(table->global_scope("http"), nullptr);
}

// One question to the table and its answer: local tells whether the caller is the app's own page
// or a remote one, allowed is the result expected.
struct acl_case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
};

class acl_check_test : public ::testing::TestWithParam<acl_case> {};

// The label fills the first two fields of the caller, and a caller that is not local also brings a
// remote URL. The error is read only after a refusal and the access only after a grant, as each
// exists in that case alone.
TEST_P(acl_check_test, grants_by_key_window_and_origin) {
    const auto c = GetParam();
    auto table = shell::acl::create(zorvu_permission_table);
    ASSERT_TRUE(table);
    const shell::acl_caller caller{c.window, c.window, c.local, c.local ? "" : "https://example.com/"};
    auto access = table->check(c.key, caller);
    EXPECT_EQ(access.ok(), c.allowed);
    if (!c.allowed) {
        // The text is compared whole, so a refusal reads the same whether the key is unknown, the
        // window is wrong or the caller is remote.
        EXPECT_EQ(access.err().message, "Command " + std::string(c.key) + " not allowed by ACL");
    } else if (const std::string_view key = c.key;
               key == "plugin:opener|open_path" || key == "plugin:http|fetch_bytes") {
        // The key is held as a string_view so that == compares characters and not pointers. Both
        // commands have a single grant with a scope, hence exactly one scope in the access.
        EXPECT_EQ(access->command_scopes.size(), 1u);
    }
}

// The refusals vary one thing at a time where they can: app|version passes for none of an unlisted
// window, "Main" with a capital, or main from a remote page. fetch_bytes is refused to main, which
// its grant does not name, and to send when the caller is remote. "plugin:window" has no command
// part at all.
INSTANTIATE_TEST_SUITE_P(cases, acl_check_test,
                         ::testing::Values(acl_case{"plugin:window|set_title", "auth", true, true},
                                           acl_case{"plugin:window|close", "auth", true, true},
                                           acl_case{"plugin:store|load", "help", true, true},
                                           acl_case{"plugin:opener|open_path", "receive", true, true},
                                           acl_case{"plugin:app|set_dock_visibility", "settings", true, true},
                                           acl_case{"plugin:http|fetch_bytes", "receive", true, true},
                                           acl_case{"plugin:http|fetch_bytes", "main", true, false},
                                           acl_case{"plugin:http|fetch_bytes", "send", false, false},
                                           acl_case{"plugin:window|set_size", "settings", true, false},
                                           acl_case{"plugin:window|set_position", "main", true, false},
                                           acl_case{"plugin:dialog|confirm", "main", true, false},
                                           acl_case{"plugin:fs|size", "send", true, false},
                                           acl_case{"plugin:app|version", "other-window", true, false},
                                           acl_case{"plugin:app|version", "Main", true, false},
                                           acl_case{"plugin:app|version", "main", false, false},
                                           acl_case{"plugin:nothing|here", "main", true, false},
                                           acl_case{"plugin:window", "main", true, false}));

// Window labels in a grant are patterns, and "ma[in" opens a bracket that never closes. The
// failure has to come from create(), before any check is made. The data structs hold bare
// pointers, so the arrays are declared first and live as long as the table.
TEST(acl, a_label_pattern_that_does_not_compile_fails_the_table) {
    const char* const bad_windows[] = {"ma[in"};
    const shell::acl_grant_data grants[] = {{true, nullptr, bad_windows, 1, nullptr, 0, false, 0}};
    const shell::acl_command_data allowed[] = {{"plugin:x|y", grants, 1}};
    const shell::acl_table_data table{allowed, 1, nullptr, 0, nullptr, 0, nullptr, 0, false};
    EXPECT_FALSE(shell::acl::create(table));
}

// "m*" allows both main and mine, while the deny grant names main only. main matches both and is
// refused; mine matches just the allow grant and passes, which shows that a deny grant does not
// shut the command for other windows.
TEST(acl, a_matching_deny_grant_wins) {
    const char* const windows[] = {"m*"};
    const shell::acl_grant_data grants[] = {{true, nullptr, windows, 1, nullptr, 0, false, 0}};
    const shell::acl_command_data allowed[] = {{"plugin:x|y", grants, 1}};
    const char* const denied_windows[] = {"main"};
    const shell::acl_grant_data deny_grants[] = {{true, nullptr, denied_windows, 1, nullptr, 0, false, 0}};
    const shell::acl_command_data denied[] = {{"plugin:x|y", deny_grants, 1}};
    const shell::acl_table_data data{allowed, 1, denied, 1, nullptr, 0, nullptr, 0, false};
    auto table = shell::acl::create(data);
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->check("plugin:x|y", {"main", "main", true, ""}));
    EXPECT_TRUE(table->check("plugin:x|y", {"mine", "mine", true, ""}));
}

// The prefix is case-sensitive, and both parts must be non-empty: "plugin:|x" lacks the plug-in,
// "plugin:fs|" the command, and "plugin:fs" the bar between them.
TEST(plugin_command_name, splits_only_the_plugin_form) {
    auto p = shell::parse_plugin_command("plugin:fs|read_file");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->plugin, "fs");
    EXPECT_EQ(p->command, "read_file");
    for (const char* bad : {"plugin:fs", "plugin:|x", "plugin:fs|", "fs|read_file", "Plugin:fs|x", ""})
        EXPECT_FALSE(shell::parse_plugin_command(bad)) << bad;
}

} // namespace
