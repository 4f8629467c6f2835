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

// Checks the login entry at two levels: first the text functions of the autostart namespace, fed
// from parameter tables, then the plugin's commands as a fake app answers them. The text cases
// turn a command into an Exec value, strip field codes from one, and find or replace it inside an
// entry. The fixtures build on one temporary home: `autostart_home` owns it, `autostart_commands`
// runs an app on it, and `autostart_installed` lets a test lay out files before it starts the app.
// Command results are checked through `is_enabled` and in the file itself, so both have to agree.
struct exec_case {
    const char* name;
    std::vector<std::string> command;
    std::string line;
};

class exec_line_test : public ::testing::TestWithParam<exec_case> {};

TEST_P(exec_line_test, quotes_what_the_format_reserves) {
    const auto line = autostart::exec_line(GetParam().command);
    // Stops here on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(line) << line.err().message;
    EXPECT_EQ(*line, GetParam().line);
}

// Quoting is decided per argument: in `arguments`, `--flag` stays bare and `a b` gets quotes. A
// percent sign needs doubling but no quotes, so `100%` becomes `100%%`. In `escaped_inside_quotes`
// the backslash of `d\e` first becomes two inside the quotes, and the value's escaping then makes
// four.
INSTANTIATE_TEST_SUITE_P(
    cases, exec_line_test,
    ::testing::Values(exec_case{"plain", {"/usr/bin/zorvu"}, "/usr/bin/zorvu"},
                      exec_case{"arguments", {"/usr/bin/zorvu", "--flag", "a b"}, R"(/usr/bin/zorvu --flag "a b")"},
                      exec_case{"space", {"/home/ada/my apps/zorvu"}, R"("/home/ada/my apps/zorvu")"},
                      // Inside the quotes `"`, `` ` ``, `$` and `\` take a backslash; then
                      // the value's own escaping doubles every backslash.
                      exec_case{
                          "escaped_inside_quotes", {R"(/opt/a"b$c`d\e/zorvu)"}, R"("/opt/a\\"b\\$c\\`d\\\\e/zorvu")"},
                      exec_case{"percent_is_no_field_code", {"/opt/100%/zorvu"}, "/opt/100%%/zorvu"},
                      exec_case{"shell_characters", {"/opt/a;b&c|d/zorvu"}, R"("/opt/a;b&c|d/zorvu")"},
                      exec_case{"tilde", {"/opt/~x/zorvu"}, R"("/opt/~x/zorvu")"}),
    [](const auto& info) { return info.param.name; });

// A line break inside the path would end the Exec line and let the rest stand as a key of its own,
// here a second `Exec=`. An empty command has no program to name. Both are refused instead of
// giving an altered line.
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

// Works on the text alone, with no file or app, so a row can hold entries that this program would
// not write itself.
TEST_P(starts_at_login_test, reads_how_desktops_turn_an_entry_off) {
    EXPECT_EQ(autostart::starts_at_login(GetParam().text), GetParam().starts);
}

// Either `Hidden=true` or `X-GNOME-Autostart-enabled=false` turns an entry off, but just as a real
// key of the `[Desktop Entry]` group: the same words in a comment or in a later group leave it on.
// Blanks around `=` and a carriage return at the line's end must not hide the value, as
// `hidden_with_spaces` shows.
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

struct field_code_case {
    const char* name;
    std::string exec;    // as written in the entry
    std::string command; // as written, without field codes
};

class field_code_test : public ::testing::TestWithParam<field_code_case> {};

TEST_P(field_code_test, leaves_the_command_of_an_installed_entry) {
    EXPECT_EQ(autostart::without_field_codes(GetParam().exec), GetParam().command);
}

// Codes such as `%u` go together with the blank before them, while `%%` stays, since it is a
// literal percent sign. Quoted text is kept whole: in `quote_inside_quotes` the reader must not
// take the escaped quote after `a` for the closing one, or it would drop the inner `%u`. `\s` is
// the format's escape for a space, so it goes like a real blank. A value that is nothing but a
// code leaves an empty string.
INSTANTIATE_TEST_SUITE_P(
    cases, field_code_test,
    ::testing::Values(
        field_code_case{"link", "/usr/bin/zorvu %u", "/usr/bin/zorvu"},
        field_code_case{"quoted_path", R"("/opt/My Apps/bin/zorvu" %u)", R"("/opt/My Apps/bin/zorvu")"},
        // In the file a quote inside quotes is written as two backslashes and the quote.
        field_code_case{"quote_inside_quotes", R"("/opt/a\\" %u b/zorvu" %U)", R"("/opt/a\\" %u b/zorvu")"},
        field_code_case{"escaped_dollar", R"("/opt/\\$HOME/zorvu" %F)", R"("/opt/\\$HOME/zorvu")"},
        field_code_case{"literal_percent", "/opt/100%%/zorvu %u", "/opt/100%%/zorvu"},
        field_code_case{"several_codes_and_arguments", "env A=1 zorvu %f --tray %i %c", "env A=1 zorvu --tray"},
        field_code_case{"escaped_space", R"(/usr/bin/zorvu\s%u)", "/usr/bin/zorvu"},
        field_code_case{"only_a_code", "%u", ""}),
    [](const auto& info) { return info.param.name; });

TEST(desktop_entry, exec_is_read_and_replaced_in_the_main_group_only) {
    const std::string text = "# made by hand\n[Desktop Entry]\nType=Application\nExec = /old/zorvu\n"
                             "X-GNOME-Autostart-Delay=5\n[Desktop Action quit]\nExec=/old/zorvu --quit\n";
    // The blanks around `=` in the text are not part of the value.
    EXPECT_EQ(autostart::exec_value(text), "/old/zorvu");
    // Only the Exec line of the main group changes, and it is written without the blanks. The
    // comment, the delay and the Exec of the quit action come through as they were, so a user's
    // own edits survive.
    EXPECT_EQ(autostart::with_exec(text, "/usr/bin/zorvu"),
              "# made by hand\n[Desktop Entry]\nType=Application\nExec=/usr/bin/zorvu\n"
              "X-GNOME-Autostart-Delay=5\n[Desktop Action quit]\nExec=/old/zorvu --quit\n");
    // With no Exec in the main group, the one under `[Other]` must not be taken for it. Reading
    // gives nothing, and replacing adds the line at the end of the main group, before `[Other]`
    // begins.
    const std::string without = "[Desktop Entry]\nType=Application\n[Other]\nExec=x\n";
    EXPECT_EQ(autostart::exec_value(without), std::nullopt);
    EXPECT_EQ(autostart::with_exec(without, "/usr/bin/zorvu"),
              "[Desktop Entry]\nType=Application\nExec=/usr/bin/zorvu\n[Other]\nExec=x\n");
}

// A home folder and the place of its autostart entry.
class autostart_home : public ::testing::Test {
protected:
    // The name ends in `.desktop` twice: the first belongs to the identifier `dev.zorvu.desktop`,
    // the second is the file extension.
    std::filesystem::path entry() const { return desk.home() / ".config/autostart/dev.zorvu.desktop.desktop"; }

    // Held by the base class so that it is built before an app member of a derived fixture and
    // destroyed after it.
    temp_desktop desk;
};

// One copy of the program on that home.
class autostart_commands : public autostart_home {
protected:
    // The app is started by the member initializer below, before SetUp runs, so this is the first
    // place where a failed start can be reported. A fatal failure here keeps the test body from
    // running.
    void SetUp() override { ASSERT_TRUE(f.launched) << f.launched.err().message; }
    // Sends the command as a page of that window would. The default label is the window the
    // commands are granted to; tests of a refusal pass another one.
    json call(std::string_view command, const std::string& label = "settings") {
        return f.fake->window(label).invoke("plugin:autostart|" + std::string(command));
    }

    // The folder name holds a space, so an entry written from this command has to carry quotes.
    zorvu::testing::fake_app f =
        desk.app([](shell::fake::platform& p) { p.set_launch_command({"/opt/Zorvu Apps/bin/zorvu"}); });
};

TEST_F(autostart_commands, enable_writes_the_entry_and_disable_removes_it) {
    EXPECT_EQ(call("is_enabled"), (json{{"ok", true}, {"value", false}}));
    // Asking for the state must leave the home as it was: the folder appears with the first
    // `enable`.
    EXPECT_FALSE(std::filesystem::exists(desk.home() / ".config/autostart"));
    value_of(call("enable"));
    // The whole text is compared, so a key that is added, dropped or moved shows up here.
    EXPECT_EQ(text_of(file_bytes(entry())), "[Desktop Entry]\n"
                                            "Type=Application\n"
                                            "Name=Zorvu\n"
                                            "Exec=\"/opt/Zorvu Apps/bin/zorvu\"\n"
                                            "Icon=dev.zorvu.desktop\n"
                                            "Terminal=false\n"
                                            "StartupNotify=false\n");
    struct stat st {};
    ASSERT_EQ(::stat((desk.home() / ".config/autostart").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions along with the set-id and sticky
    // bits, so 0700 means that none of those are set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "a folder made here is private";
    EXPECT_EQ(call("is_enabled"), (json{{"ok", true}, {"value", true}}));
    value_of(call("enable")); // again: the same entry
    EXPECT_EQ(call("is_enabled"), (json{{"ok", true}, {"value", true}}));

    value_of(call("disable"));
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(call("is_enabled"), (json{{"ok", true}, {"value", false}}));
    value_of(call("disable")); // nothing there: no error
}

// `enable` has to do more than find a file in place: the entry exists but carries `Hidden=true`,
// and its Exec names an old program. Afterwards it must read as on and start the present command.
TEST_F(autostart_commands, an_entry_the_desktop_turned_off_reads_off_and_enable_turns_it_on) {
    std::filesystem::create_directories(entry().parent_path());
    zorvu::testing::write_file(entry(), "[Desktop Entry]\nType=Application\nExec=/old/zorvu\nHidden=true\n");
    EXPECT_EQ(call("is_enabled"), (json{{"ok", true}, {"value", false}}));
    value_of(call("enable"));
    EXPECT_EQ(call("is_enabled"), (json{{"ok", true}, {"value", true}}));
    // The line breaks on both sides pin a complete Exec line, not a piece of a longer one.
    EXPECT_NE(text_of(file_bytes(entry())).find("\nExec=\"/opt/Zorvu Apps/bin/zorvu\"\n"), std::string::npos);
}

// Three failures are set up one after another on the same home, so each step first clears or
// replaces what the one before it left.
TEST_F(autostart_commands, failures_are_the_commands_errors) {
    // A file where the folder belongs.
    zorvu::testing::write_file(desk.home() / ".config/autostart", "not a folder");
    EXPECT_EQ(error_of(call("enable")),
              "failed to create " + (desk.home() / ".config/autostart").string() + ": Not a directory");
    // The plain file has to go first, since a folder of the same name cannot be made while it is
    // there.
    std::filesystem::remove(desk.home() / ".config/autostart");
    // An entry too large to be one is not read.
    std::filesystem::create_directories(entry().parent_path());
    // The group header is 16 bytes and the filler 131072, which makes 131088 bytes. The filler is
    // one long comment line, so it is the size and not the syntax that is at fault.
    zorvu::testing::write_file(entry(), "[Desktop Entry]\n" + std::string(128 * 1024, '#'));
    // Just the start of the message and the path are checked; the reason that follows is left
    // open.
    EXPECT_NE(error_of(call("is_enabled")).find("failed to read " + entry().string()), std::string::npos);
    // No executable to start.
    f.fake->set_launch_command({});
    EXPECT_EQ(error_of(call("enable")), "the program's path is not known");
}

// The program installed (its desktop entry in a system data folder) and
// this copy run from elsewhere (a build tree): each case starts its own
// copy, the only one on the home, whose start-up check of the entry is
// the one looked at.
class autostart_installed : public autostart_home {
protected:
    // `exec` goes into the file as it is given, so a caller passes it already quoted and with its
    // field codes.
    static void install_entry(const std::filesystem::path& share, const std::string& exec) {
        std::filesystem::create_directories(share / "applications");
        zorvu::testing::write_file(share / "applications/dev.zorvu.desktop.desktop",
                                   "[Desktop Entry]\nType=Application\nName=Zorvu\nExec=" + exec +
                                       "\nMimeType=x-scheme-handler/zorvu;\n");
    }
    // Lies under the test's temporary root, so an entry installed on the machine itself has no
    // part in the result.
    std::filesystem::path system_share() const { return desk.root() / "usr/share"; }
    // Falls back to a visible word when the entry has no Exec, so a failed comparison shows that
    // instead of throwing.
    std::string entry_exec() const { return autostart::exec_value(text_of(file_bytes(entry()))).value_or("(none)"); }

    // A start of the program as the tests' fixture starts it, with the
    // system data folders and an autostart entry made before it.
    zorvu::testing::fake_app start(std::optional<std::string> entry_before = std::nullopt) {
        // The entry has to be on disk before the app is made, because the check at start-up reads
        // it then.
        if (entry_before) {
            std::filesystem::create_directories(entry().parent_path());
            zorvu::testing::write_file(entry(), *entry_before);
        }
        const auto share = system_share();
        return desk.app([share](shell::fake::platform& p) {
            auto folders = p.folders();
            // The first folder does not exist, so the search has to pass over it and go on to the
            // second. The other folders keep the values read from the platform just before.
            folders.data_dirs = {"/nonexistent/share", share.string()};
            p.set_folders(folders);
            // A path that differs from the installed ones, so the Exec found in the entry tells
            // which source was used.
            p.set_launch_command({"/home/ana/src/zorvu/build/desktop/native/zorvu"});
        });
    }
    // Takes the app as an argument because this fixture holds none; a test makes its own with
    // `start`.
    json call_in(zorvu::testing::fake_app& app, std::string_view command) {
        return app.fake->window("settings").invoke("plugin:autostart|" + std::string(command));
    }
};

TEST_F(autostart_installed, enable_writes_the_installed_programs_command) {
    // The installed Exec ends in `%u`, a place for a link. Nothing passes one at login, so the
    // entry is expected without it.
    install_entry(system_share(), "/usr/bin/zorvu %u");
    auto app = start();
    ASSERT_TRUE(app.launched);
    value_of(call_in(app, "enable"));
    EXPECT_EQ(entry_exec(), "/usr/bin/zorvu");
    // One installed in the user's own data folder comes first.
    install_entry(desk.home() / ".local/share", R"("/home/ada/My Apps/bin/zorvu" %u)");
    // The app is still the same one, so the installed entry has to be looked up anew at each
    // `enable`.
    value_of(call_in(app, "enable"));
    EXPECT_EQ(entry_exec(), R"("/home/ada/My Apps/bin/zorvu")");
}

TEST_F(autostart_installed, at_start_an_entry_that_is_on_is_brought_to_the_installed_program) {
    install_entry(system_share(), "/usr/bin/zorvu %u");
    // Turned on from a build before the package was installed, with a delay the user added.
    auto app = start("[Desktop Entry]\nType=Application\nName=Zorvu\n"
                     "Exec=/home/ana/src/zorvu/build/desktop/native/zorvu\nX-GNOME-Autostart-Delay=5\n");
    ASSERT_TRUE(app.launched);
    // The entry's operations run in order: this one after the start's.
    EXPECT_EQ(call_in(app, "is_enabled"), (json{{"ok", true}, {"value", true}}));
    // Just the Exec line moved to the installed program; the user's delay is still there.
    EXPECT_EQ(text_of(file_bytes(entry())), "[Desktop Entry]\nType=Application\nName=Zorvu\n"
                                            "Exec=/usr/bin/zorvu\nX-GNOME-Autostart-Delay=5\n");
}

TEST_F(autostart_installed, at_start_an_entry_that_is_off_or_right_is_left_as_it_is) {
    install_entry(system_share(), "/usr/bin/zorvu %u");
    // The first entry has the wrong Exec but is off, so correcting it would touch something the
    // user disabled. The second is on and already names the installed program, so there is nothing
    // to correct.
    for (const std::string& before : {
             std::string("[Desktop Entry]\nExec=/home/ana/src/zorvu/build/desktop/native/zorvu\nHidden=true\n"),
             autostart::entry_text("Zorvu", "/usr/bin/zorvu", "dev.zorvu.desktop"),
         }) {
        // Made inside the loop, so this copy is gone before the next round writes its entry and
        // starts another.
        auto app = start(before);
        ASSERT_TRUE(app.launched);
        struct stat was {};
        ASSERT_EQ(::stat(entry().c_str(), &was), 0);
        (void)call_in(app, "is_enabled");
        struct stat now {};
        ASSERT_EQ(::stat(entry().c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino) << "not written again: " << before;
        EXPECT_EQ(text_of(file_bytes(entry())), before);
    }
}

TEST_F(autostart_commands, only_the_settings_window_may_use_them) {
    for (const char* label : {"main", "receive", "send"})
        EXPECT_EQ(error_of(call("enable", label)), "Command plugin:autostart|enable not allowed by ACL") << label;
    // A refused call must also have had no effect: there is no entry after three attempts.
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

} // namespace
