// The autostart entry behind "Launch at Login": the Exec line as the
// desktop entry format reads it, the entry written and removed in the
// user's autostart folder, an entry a desktop turned off, and the commands
// held to the settings window.
#include "temp_desktop.hpp"

#include "shell/plugins/autostart/entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using json = nlohmann::json;
using zorvu::testing::error_of;
using zorvu::testing::file_bytes;
using zorvu::testing::temp_desktop;
using zorvu::testing::text_of;
using zorvu::testing::value_of;
namespace autostart = shell::plugins::autostart;

struct exec_case {
    const char* name;
    std::vector<std::string> command;
    std::string line;
};

class exec_line_test : public ::testing::TestWithParam<exec_case> {};

TEST_P(exec_line_test, quotes_what_the_format_reserves) {
    const auto line = autostart::exec_line(GetParam().command);
    ASSERT_TRUE(line) << line.err().message;
    EXPECT_EQ(*line, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    cases, exec_line_test,
    ::testing::Values(
        exec_case{"plain", {"/usr/bin/zorvu"}, "/usr/bin/zorvu"},
        exec_case{"arguments", {"/usr/bin/zorvu", "--flag", "a b"}, R"(/usr/bin/zorvu --flag "a b")"},
        exec_case{"space", {"/home/ada/my apps/zorvu"}, R"("/home/ada/my apps/zorvu")"},
        // Inside the quotes `"`, `` ` ``, `$` and `\` take a backslash; then
        // the value's own escaping doubles every backslash.
        exec_case{"escaped_inside_quotes", {R"(/opt/a"b$c`d\e/zorvu)"}, R"("/opt/a\\"b\\$c\\`d\\\\e/zorvu")"},
        exec_case{"percent_is_no_field_code", {"/opt/100%/zorvu"}, "/opt/100%%/zorvu"},
        exec_case{"shell_characters", {"/opt/a;b&c|d/zorvu"}, R"("/opt/a;b&c|d/zorvu")"},
        exec_case{"tilde", {"/opt/~x/zorvu"}, R"("/opt/~x/zorvu")"}),
    [](const auto& info) { return info.param.name; });

TEST(exec_line, refuses_a_line_break_and_an_unknown_program) {
    EXPECT_FALSE(autostart::exec_line({"/opt/a\nExec=rm/zorvu"}));
    EXPECT_FALSE(autostart::exec_line({}));
}

struct enabled_case {
    const char* name;
    std::string text;
    bool starts;
};

class starts_at_login_test : public ::testing::TestWithParam<enabled_case> {};

TEST_P(starts_at_login_test, reads_how_desktops_turn_an_entry_off) {
    EXPECT_EQ(autostart::starts_at_login(GetParam().text), GetParam().starts);
}

INSTANTIATE_TEST_SUITE_P(
    cases, starts_at_login_test,
    ::testing::Values(
        enabled_case{"ours", autostart::entry_text("Zorvu", "/usr/bin/zorvu", "dev.zorvu.desktop"), true},
        enabled_case{"hidden", "[Desktop Entry]\nType=Application\nExec=zorvu\nHidden=true\n", false},
        enabled_case{"hidden_with_spaces", "[Desktop Entry]\nHidden = true\r\n", false},
        enabled_case{"gnome_off", "[Desktop Entry]\nExec=zorvu\nX-GNOME-Autostart-enabled=false\n", false},
        enabled_case{"gnome_on", "[Desktop Entry]\nExec=zorvu\nX-GNOME-Autostart-enabled=true\n", true},
        enabled_case{"hidden_in_another_group", "[Desktop Entry]\nExec=zorvu\n[Desktop Action x]\nHidden=true\n", true},
        enabled_case{"comment", "[Desktop Entry]\n# Hidden=true\nExec=zorvu\n", true}),
    [](const auto& info) { return info.param.name; });

class autostart_commands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(f.launched) << f.launched.err().message; }
    json call(std::string_view command, const std::string& label = "settings") {
        return f.fake->window(label).invoke("plugin:autostart|" + std::string(command));
    }
    std::filesystem::path entry() const { return desk.home() / ".config/autostart/dev.zorvu.desktop.desktop"; }

    temp_desktop desk;
    zorvu::testing::fake_app f = desk.app([](shell::fake::platform& p) {
        p.set_launch_command({"/opt/Zorvu Apps/bin/zorvu"});
    });
};

TEST_F(autostart_commands, enable_writes_the_entry_and_disable_removes_it) {
    EXPECT_EQ(call("is_enabled"), (json{{"ok", true}, {"value", false}}));
    EXPECT_FALSE(std::filesystem::exists(desk.home() / ".config/autostart"));
    value_of(call("enable"));
    EXPECT_EQ(text_of(file_bytes(entry())), "[Desktop Entry]\n"
                                            "Type=Application\n"
                                            "Name=Zorvu\n"
                                            "Exec=\"/opt/Zorvu Apps/bin/zorvu\"\n"
                                            "Icon=dev.zorvu.desktop\n"
                                            "Terminal=false\n"
                                            "StartupNotify=false\n");
    struct stat st{};
    ASSERT_EQ(::stat((desk.home() / ".config/autostart").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "a folder made here is private";
    EXPECT_EQ(call("is_enabled"), (json{{"ok", true}, {"value", true}}));
    value_of(call("enable")); // again: the same entry
    EXPECT_EQ(call("is_enabled"), (json{{"ok", true}, {"value", true}}));

    value_of(call("disable"));
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(call("is_enabled"), (json{{"ok", true}, {"value", false}}));
    value_of(call("disable")); // nothing there: no error
}

TEST_F(autostart_commands, an_entry_the_desktop_turned_off_reads_off_and_enable_turns_it_on) {
    std::filesystem::create_directories(entry().parent_path());
    zorvu::testing::write_file(entry(), "[Desktop Entry]\nType=Application\nExec=/old/zorvu\nHidden=true\n");
    EXPECT_EQ(call("is_enabled"), (json{{"ok", true}, {"value", false}}));
    value_of(call("enable"));
    EXPECT_EQ(call("is_enabled"), (json{{"ok", true}, {"value", true}}));
    EXPECT_NE(text_of(file_bytes(entry())).find("\nExec=\"/opt/Zorvu Apps/bin/zorvu\"\n"), std::string::npos);
}

TEST_F(autostart_commands, failures_are_the_commands_errors) {
    // A file where the folder belongs.
    zorvu::testing::write_file(desk.home() / ".config/autostart", "not a folder");
    EXPECT_EQ(error_of(call("enable")),
              "failed to create " + (desk.home() / ".config/autostart").string() + ": Not a directory");
    std::filesystem::remove(desk.home() / ".config/autostart");
    // An entry too large to be one is not read.
    std::filesystem::create_directories(entry().parent_path());
    zorvu::testing::write_file(entry(), "[Desktop Entry]\n" + std::string(128 * 1024, '#'));
    EXPECT_NE(error_of(call("is_enabled")).find("failed to read " + entry().string()), std::string::npos);
    // No executable to start.
    f.fake->set_launch_command({});
    EXPECT_EQ(error_of(call("enable")), "the program's path is not known");
}

TEST_F(autostart_commands, only_the_settings_window_may_use_them) {
    for (const char* label : {"main", "receive", "send"})
        EXPECT_EQ(error_of(call("enable", label)), "Command plugin:autostart|enable not allowed by ACL") << label;
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

} // namespace
