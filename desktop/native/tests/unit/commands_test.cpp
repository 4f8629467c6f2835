// The program's ten commands as the pages reach them: names, arguments,
// where they run, and one answer per call.
#include "command_support.hpp"

#include "commands/device_info.hpp"
#include "commands/router.hpp"
#include "lib/tray_popover.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

namespace {

using json = nlohmann::json;
using namespace zorvu::testing;

// Drives the program's commands through a fake desktop, mostly by `invoke` on a window, and
// compares the JSON reply together with what the fake recorded. `bad_args` builds the standard
// rejection text that the rows expect. The `commands` fixture supplies a home folder and a
// launched app; `command_table` runs one row per case on it, and `byte_array_test` does the same
// for file contents. The remaining tests cover what a row cannot show: exact names, when an answer
// arrives, bodies of raw bytes, missing state and calls from other windows. Two of them build an
// invocation by hand to reach `route_command` directly.
std::string bad_args(const std::string& key, const std::string& command, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// A fake desktop on which each of the ten commands can succeed: a Downloads
// folder, a file to open, text on the clipboard.
class commands : public ::testing::Test {
public:
    // The app is already running when this starts, because `f` is a member. The folder and the
    // file are made now, in time for the first command that needs them.
    void SetUp() override {
        std::filesystem::create_directories(home / "Downloads");
        write_file(home / "Downloads" / "report.pdf", "%PDF");
        ASSERT_TRUE(f.launched) << f.launched.err().message;
        f.fake->set_clipboard_text("on the clipboard");
    }

    // Must stay above `f`: the hook below reads its path while `f` is being built, and the folder
    // must outlive the app that uses it.
    temp_dir home;
    fake_app f = make_fake_app(
        {.prepare_platform = [this](shell::fake::platform& p) { p.set_folders(folders_in(home.path())); }});
};

// One row per command and case: the arguments sent and what comes back.
struct call_case {
    const char* name;
    std::string command;
    json args;
    std::optional<std::string> error;                    // the rejection, or success
    // May be left empty, in which case just the success is checked. It receives the fixture so
    // that it can look at the fake desktop and the home folder.
    std::function<void(const json&, commands&)> check{}; // on success: the value
};

// Joins the fixture with the parameter interface, so that each row gets a desktop of its own and
// one row's notification or file cannot show up in another.
class command_table : public commands, public ::testing::WithParamInterface<call_case> {};

// Declared ahead because the `open_file` row below uses it before its definition.
std::string pdf_path(const commands&);

// "$DOWNLOADS" at the start of a string argument stands for this test's
// Downloads folder.
json in_home(json args, const commands& t) {
    // Works on a copy, so the row keeps its placeholder. The placeholder is 10 characters long,
    // hence `substr(10)`: `$DOWNLOADS/report.pdf` becomes the Downloads path followed by
    // `/report.pdf`. Only strings at the top level are looked at.
    for (auto& [key, value] : args.items())
        if (value.is_string() && value.get<std::string>().rfind("$DOWNLOADS", 0) == 0)
            value = (t.home / "Downloads").string() + value.get<std::string>().substr(10);
    return args;
}

TEST_P(command_table, answers_once_with_the_value_or_the_standard_rejection) {
    const auto& c = GetParam();
    const json reply = f.fake->window("main").invoke(c.command, in_home(c.args, *this));
    if (c.error) {
        // The whole reply is compared, so a rejection can carry nothing besides the expected text.
        EXPECT_EQ(reply, fail(*c.error));
        return;
    }
    // The reply is printed on failure, which shows the error the command gave instead of a value.
    ASSERT_EQ(reply.at("ok"), true) << reply.dump();
    if (c.check) c.check(reply.at("value"), *this);
}

// Keys that the commands do not ask for, two of them with names that could be mistaken for the app
// or window making the call. Sending them must change neither the outcome nor the window
// addressed.
const json k_extra = {{"app", "not a handle"}, {"window", "settings"}, {"unknown", 1}};

// `update` would overwrite an argument of the same name, so a row must not use `app`, `window` or
// `unknown` for a value of its own.
json with_extra(json args) {
    args.update(k_extra);
    return args;
}

const std::string k_pdf_name = "report.pdf";

// Commands with arguments have a row for a missing key, one for a wrong type and one that succeeds
// despite extra keys. The two that read no arguments have no rejection to test. An expected error
// names the key at fault, so the other argument in such a row, where there is one, is valid or
// left out after it.
INSTANTIATE_TEST_SUITE_P(
    rows, command_table,
    ::testing::Values(
        // show_notification: title, then body.
        call_case{"show_notification_missing",
                  "show_notification",
                  {{"title", "Zorvu"}},
                  bad_args("body", "show_notification", "missing required key body")},
        call_case{"show_notification_wrong_type",
                  "show_notification",
                  {{"title", 1}, {"body", "b"}},
                  bad_args("title", "show_notification", "expected a string, found a number")},
        call_case{"show_notification_extra", "show_notification", with_extra({{"title", "Zorvu"}, {"body", "Sent"}}),
                  std::nullopt,
                  [](const json& v, commands& t) {
                      EXPECT_EQ(v, nullptr);
                      // Stops before the first element is read if none was recorded; a count above
                      // one would mean that the command ran twice.
                      ASSERT_EQ(t.f.fake->notifications().size(), 1u);
                      EXPECT_EQ(t.f.fake->notifications()[0].title, "Zorvu");
                      EXPECT_EQ(t.f.fake->notifications()[0].body, "Sent");
                  }},
        // get_device_info reads nothing: what is sent is ignored.
        call_case{"get_device_info_without_arguments", "get_device_info", json::object(), std::nullopt,
                  [](const json& v, commands&) { EXPECT_EQ(v.at("platform"), "linux"); }},
        call_case{"get_device_info_extra", "get_device_info", with_extra({{"name", 5}}), std::nullopt,
                  [](const json& v, commands&) { EXPECT_EQ(v, zorvu::to_json(zorvu::get_device_info())); }},
        // read_clipboard reads nothing either.
        call_case{"read_clipboard_extra", "read_clipboard", k_extra, std::nullopt,
                  [](const json& v, commands&) { EXPECT_EQ(v, "on the clipboard"); }},
        // copy_to_clipboard: text.
        call_case{"copy_to_clipboard_missing", "copy_to_clipboard", json::object(),
                  bad_args("text", "copy_to_clipboard", "missing required key text")},
        call_case{"copy_to_clipboard_wrong_type",
                  "copy_to_clipboard",
                  {{"text", json::array({"a"})}},
                  bad_args("text", "copy_to_clipboard", "expected a string, found an array")},
        call_case{"copy_to_clipboard_extra", "copy_to_clipboard", with_extra({{"text", "copied"}}), std::nullopt,
                  [](const json& v, commands& t) {
                      EXPECT_EQ(v, nullptr);
                      EXPECT_EQ(t.f.fake->clipboard_text(), "copied");
                  }},
        // save_file: fileName, then content.
        call_case{"save_file_missing",
                  "save_file",
                  {{"content", {1, 2}}},
                  bad_args("fileName", "save_file", "missing required key fileName")},
        call_case{"save_file_wrong_type",
                  "save_file",
                  {{"fileName", "a.txt"}, {"content", "AQI="}},
                  bad_args("content", "save_file", "expected an array of integers from 0 to 255, found a string")},
        call_case{"save_file_extra", "save_file", with_extra({{"fileName", "a.txt"}, {"content", {104, 105}}}),
                  std::nullopt,
                  [](const json& v, commands& t) {
                      // The value is the full path of the written file. The bytes 104 and 105 are
                      // the letters `hi`, which shows that the numbers are stored as bytes and not
                      // as text.
                      const auto written = t.home / "Downloads" / "a.txt";
                      EXPECT_EQ(v, written.string());
                      EXPECT_EQ(read_file(written), "hi");
                  }},
        // open_file: path.
        call_case{"open_file_missing",
                  "open_file",
                  {{"file", "x"}},
                  bad_args("path", "open_file", "missing required key path")},
        call_case{"open_file_wrong_type",
                  "open_file",
                  {{"path", nullptr}},
                  bad_args("path", "open_file", "expected a string, found null")},
        call_case{"open_file_extra", "open_file", with_extra({{"path", "$DOWNLOADS/report.pdf"}}), std::nullopt,
                  [](const json& v, commands& t) {
                      EXPECT_EQ(v, nullptr);
                      ASSERT_EQ(t.f.fake->opened().size(), 1u);
                      // The fake records the kind of call with its target, so this also tells
                      // opening a path from opening something else.
                      EXPECT_EQ(t.f.fake->opened()[0], "open_path " + pdf_path(t));
                  }},
        // generate_qr_code: data.
        call_case{"generate_qr_code_missing", "generate_qr_code", json::object(),
                  bad_args("data", "generate_qr_code", "missing required key data")},
        call_case{"generate_qr_code_wrong_type",
                  "generate_qr_code",
                  {{"data", 42}},
                  bad_args("data", "generate_qr_code", "expected a string, found a number")},
        call_case{"generate_qr_code_extra", "generate_qr_code", with_extra({{"data", "zorvu://p?c=1"}}), std::nullopt,
                  [](const json& v, commands&) {
                      ASSERT_TRUE(v.is_string());
                      // `rfind` with position 0 can match just at the very start, so this asks
                      // whether the text begins as an XML document.
                      EXPECT_EQ(v.get<std::string>().rfind("<?xml", 0), 0u);
                  }},
        // The frame commands: width, then height, both numbers.
        call_case{"sync_help_window_frame_missing",
                  "sync_help_window_frame",
                  {{"width", 360}},
                  bad_args("height", "sync_help_window_frame", "missing required key height")},
        call_case{"sync_help_window_frame_wrong_type",
                  "sync_help_window_frame",
                  {{"width", "360"}, {"height", 500}},
                  bad_args("width", "sync_help_window_frame", "expected a number, found a string")},
        call_case{"sync_help_window_frame_extra", "sync_help_window_frame",
                  with_extra({{"width", 360}, {"height", 500.5}}), std::nullopt,
                  [](const json& v, commands& t) {
                      EXPECT_EQ(v, nullptr);
                      // The height of 500.5 has to arrive unrounded, and in the help window,
                      // although the call came from the main one.
                      EXPECT_EQ(t.f.fake->window("help").state().size, (shell::logical_size{360, 500.5}));
                  }},
        call_case{"sync_settings_window_frame_missing",
                  "sync_settings_window_frame",
                  {{"height", 500}},
                  bad_args("width", "sync_settings_window_frame", "missing required key width")},
        call_case{"sync_settings_window_frame_wrong_type",
                  "sync_settings_window_frame",
                  {{"width", 360}, {"height", true}},
                  bad_args("height", "sync_settings_window_frame", "expected a number, found a boolean")},
        call_case{"sync_settings_window_frame_extra", "sync_settings_window_frame",
                  with_extra({{"width", 480}, {"height", 632}}), std::nullopt,
                  [](const json& v, commands& t) {
                      EXPECT_EQ(v, nullptr);
                      // The extra key `window` also says `settings` here, but the help row sends
                      // the same key and changes the help window, so the command's name decides.
                      EXPECT_EQ(t.f.fake->window("settings").state().size, (shell::logical_size{480, 632}));
                  }},
        call_case{"sync_main_popover_frame_missing", "sync_main_popover_frame", json::object(),
                  bad_args("width", "sync_main_popover_frame", "missing required key width")},
        call_case{"sync_main_popover_frame_wrong_type",
                  "sync_main_popover_frame",
                  {{"width", 360}, {"height", {{"px", 500}}}},
                  bad_args("height", "sync_main_popover_frame", "expected a number, found an object")},
        call_case{"sync_main_popover_frame_extra", "sync_main_popover_frame",
                  with_extra({{"width", 360}, {"height", 613}}), std::nullopt,
                  [](const json& v, commands& t) {
                      EXPECT_EQ(v, nullptr);
                      EXPECT_EQ(t.f.fake->window("main").state().size, (shell::logical_size{360, 613}));
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

std::string pdf_path(const commands& t) { return (t.home / "Downloads" / k_pdf_name).string(); }

// Names are matched whole: another case, a blank or line break at either end, a missing or added
// letter and a mere prefix are all unknown. The arguments are valid for a notification, so a loose
// match would leave one behind for the check after the loop.
TEST_F(commands, only_the_exact_names_are_taken) {
    for (const char* name :
         {"Show_notification", "show_notification ", " show_notification", "show_notificatio", "show-notification",
          "SAVE_FILE", "save_file\n", "open_files", "sync_main_popover", "sync_settings_window_frames", "x", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(f.fake->window("main").invoke(name, {{"title", "t"}, {"body", "b"}}),
                  fail("command " + std::string(name) + " not found"));
    }
    EXPECT_TRUE(f.fake->notifications().empty());
}

TEST(route_command, leaves_other_names_untouched) {
    bool answered = false;
    shell::invocation call;
    call.command = "Show_notification";
    call.args = {{"title", "t"}, {"body", "b"}};
    // There is no loop to go through, so the callback runs within `reject` itself and `answered`
    // can be checked straight after it.
    call.responder = shell::responder(
        nullptr, [&](shell::reply) { answered = true; }, call.command);
    // False means that the name is not one of the program's. The call must then be handed back
    // whole, with its arguments not moved out and its responder unused, so that the caller can
    // still answer it.
    EXPECT_FALSE(zorvu::route_command(call));
    EXPECT_FALSE(call.responder.answered()) << "the shell answers it";
    EXPECT_EQ(call.args.at("title"), "t");
    // Shows that the responder still works after the router passed the call over.
    call.responder.reject("not found");
    EXPECT_TRUE(answered);
}

TEST_F(commands, tasks_answer_later_and_frame_commands_at_once) {
    auto main = f.fake->window("main");
    // Builds the message as a page would send it, with the window's bridge key. `post` gives back
    // a pending answer, which lets the test look at the moment of answering; `invoke` hands over
    // the finished reply.
    const auto message = [&](std::string_view cmd, json args) {
        return json{{"cmd", cmd}, {"args", std::move(args)}, {"key", main.state().options.bridge_key}}.dump();
    };
    // A task answers from a worker through the main loop, so not before the
    // loop runs again.
    auto task = main.post(message("get_device_info", json::object()));
    EXPECT_FALSE(task->answered());
    EXPECT_TRUE(f.fake->run_until([&] { return task->answered(); }));
    // A frame command has answered when the message has been handled.
    auto frame = main.post(message("sync_help_window_frame", {{"width", 360}, {"height", 500}}));
    EXPECT_TRUE(frame->answered());
    // The frame command's answer is complete at this point and not just marked as given: no loop
    // has run between posting and reading it.
    EXPECT_EQ(json::parse(*frame->json), ok());
}

TEST_F(commands, a_raw_bytes_payload_is_refused_naming_the_key) {
    // A call that carries a body instead of a JSON object. (The binary
    // routes, which carry bodies, do not serve the program's commands.)
    shell::invocation call;
    // Put together by hand, since `invoke` sends JSON arguments. The app and its loop are set
    // because this call is taken and answered through the loop.
    call.app = f.app.get();
    call.command = "save_file";
    // A valid file name is present as well, so the refusal comes from the body and not from a
    // missing key.
    call.args = {{"fileName", "a.txt"}};
    call.body = std::vector<std::uint8_t>{1, 2, 3};
    std::optional<shell::reply> answer;
    call.responder = shell::responder(
        f.app->loop(), [&](shell::reply r) { answer = std::move(r); }, call.command);
    // True says that the router took the name, not that the command succeeded; the failure arrives
    // through the responder.
    ASSERT_TRUE(zorvu::route_command(call));
    ASSERT_TRUE(f.fake->run_until([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->kind, shell::failure_kind::bad_request);
    // The error names `fileName`, the first argument of the command, because a body has no keys to
    // read any argument from.
    EXPECT_EQ(answer->error, bad_args("fileName", "save_file", "expected a JSON object, found raw bytes"));
    EXPECT_FALSE(std::filesystem::exists(home / "Downloads" / "a.txt"));
}

// Byte arrays: only JSON integers from 0 to 255.
class byte_array_test : public commands, public ::testing::WithParamInterface<const char*> {};

TEST_P(byte_array_test, other_elements_are_refused_naming_content) {
    const json content = json::parse(GetParam());
    // The message tells what kind of value the whole argument was, not which element was wrong:
    // `[256]` and `[null]` both read `found an array`, and `{"0": 1}` reads `found an object`.
    EXPECT_EQ(f.fake->window("main").invoke("save_file", {{"fileName", "bytes.bin"}, {"content", content}}),
              fail(bad_args("content", "save_file",
                            "expected an array of integers from 0 to 255, found " +
                                std::string(content.is_array() ? "an array" : "an object"))));
    // The contents are checked before anything is written, so a refused call leaves no empty or
    // partial file.
    EXPECT_FALSE(std::filesystem::exists(home / "Downloads" / "bytes.bin"));
}

// `1.0` and `1e2` are whole numbers in value, but the parser keeps them as floating point, so they
// are refused. `[0, 255, 300]` has two good elements before the bad one. 18446744073709551615 is
// the largest unsigned 64-bit value: cut to a byte it would be 255 and pass, so the range has to
// be tested before any narrowing.
INSTANTIATE_TEST_SUITE_P(elements, byte_array_test,
                         ::testing::Values("[256]", "[-1]", "[1.5]", "[1.0]", "[1e2]", "[\"1\"]", "[true]", "[null]",
                                           "[[1]]", "[0, 255, 300]", "{\"0\": 1}", "[18446744073709551615]"));

TEST_F(commands, state_not_managed_names_state_and_the_command) {
    // Without the setup hook no TrayAnchor is managed.
    auto bare = make_fake_app(
        {.edit_builder = [](shell::builder& b) { b.setup([](shell::app&) { return shell::noresult{}; }); }});
    ASSERT_TRUE(bare.launched);
    // Both arguments are valid, so the missing state is the one thing left to reject.
    EXPECT_EQ(bare.fake->window("main").invoke("sync_main_popover_frame", {{"width", 360}, {"height", 500}}),
              fail("state not managed for field `state` on command `sync_main_popover_frame`"));
    // The call asked for a height of 500; the unchanged 645 shows that the failure came before the
    // window was touched.
    EXPECT_EQ(bare.fake->window("main").state().size, (shell::logical_size{360, 645})) << "not resized";
}

TEST_F(commands, any_window_may_call_them) {
    // The ten commands pass no permission check: a window outside the
    // capability calls them as well.
    ASSERT_EQ(f.fake->window("main")
                  .invoke("plugin:webview|create_webview_window", {{"options", {{"label", "stranger"}}}})
                  .at("ok"),
              true);
    // The same clipboard is read in two ways: the plugin's command is held back by the permission
    // check, while the program's own command answers this window with the text.
    auto stranger = f.fake->window("stranger");
    EXPECT_EQ(stranger.invoke("plugin:clipboard-manager|read_text"),
              fail("Command plugin:clipboard-manager|read_text not allowed by ACL"));
    EXPECT_EQ(stranger.invoke("read_clipboard"), ok("on the clipboard"));
}

} // namespace
