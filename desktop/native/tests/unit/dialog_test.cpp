// The dialog plug-in on the fake desktop: open and save answers, message
// kinds, a message that answers only once the box is closed, and its page
// script with the refused confirm.
#include "temp_desktop.hpp"

#include "shell/plugins/dialog/dialog_plugin.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using json = nlohmann::json;
using zorvu::testing::error_of;
using zorvu::testing::value_of;

// The order of the members matters: f is made from desk, so desk has to be constructed first and
// is destroyed last.
class dialog_test : public ::testing::Test {
protected:
    zorvu::testing::temp_desktop desk;
    zorvu::testing::fake_app f = desk.app();

    // Invokes a dialog command from the send window unless a test names another, and waits for the
    // reply.
    json dialog(const std::string& command, json args, const std::string& label = "send") {
        return f.fake->window(label).invoke("plugin:dialog|" + command, args);
    }
};

// The fake's answer is set before each open. One path comes back as a plain string, several under
// multiple as an array, and a cancelled dialog as null, which is a success and not an error.
TEST_F(dialog_test, open_answers_a_path_the_paths_or_null) {
    f.fake->answer_open_dialog(std::vector<std::string>{"/srv/a.png"});
    EXPECT_EQ(value_of(dialog("open", {{"options", {{"filters", {{{"name", "Images"}, {"extensions", {"png"}}}}}}}})),
              "/srv/a.png");
    f.fake->answer_open_dialog(std::vector<std::string>{"/srv/a.png", "/srv/b.png"});
    EXPECT_EQ(value_of(dialog("open", {{"options", {{"multiple", true}}}})), (json{"/srv/a.png", "/srv/b.png"}));
    f.fake->answer_open_dialog(std::nullopt);
    EXPECT_EQ(value_of(dialog("open", json::object())), nullptr) << "cancelled";
    EXPECT_EQ(value_of(dialog("save", {{"options", {{"defaultPath", "/srv/x.txt"}}}})), nullptr) << "cancelled";
    // A failure of the desktop itself reaches the page as an error with its text unchanged, unlike
    // a cancelled dialog.
    f.fake->fail("dialog.open", "no portal");
    EXPECT_EQ(error_of(dialog("open", json::object())), "no portal");
}

TEST_F(dialog_test, options_of_the_wrong_shape_are_refused_before_any_dialog) {
    EXPECT_EQ(error_of(dialog("open", {{"options", {{"multiple", "yes"}}}})),
              "invalid args `options` for command `plugin:dialog|open`: `multiple` must be a boolean, found a string");
    // Here extensions is a single text where a list is needed, and the error names the whole
    // filters option.
    EXPECT_EQ(
        error_of(dialog("save", {{"options", {{"filters", {{{"name", "x"}, {"extensions", "txt"}}}}}}})),
        "invalid args `options` for command `plugin:dialog|save`: `filters` must be an array of {name, extensions}");
    EXPECT_EQ(error_of(dialog("open", {{"options", "all"}})),
              "invalid args `options` for command `plugin:dialog|open`: expected an object, found a string");
    // Searching backwards from position 0 matches only at the start of an entry, so this finds any
    // logged dialog operation and shows that the refusals came first.
    for (const auto& entry : f.fake->log()) EXPECT_EQ(entry.rfind("dialog", 0), std::string::npos) << entry;
}

TEST_F(dialog_test, message_shows_the_kind_and_answers_when_the_box_is_closed) {
    f.fake->hold_message_dialogs(true);
    const json m = {
        {"cmd", "plugin:dialog|message"},
        {"args", {{"message", "Upload failed"}, {"title", "Zorvu"}, {"kind", "error"}, {"okLabel", "Close"}}},
        {"key", f.fake->window("main").state().options.bridge_key}};
    // Posted rather than sent through dialog(), which would wait for a reply that comes only after
    // the box is closed further down.
    auto reply = f.fake->window("main").post(m.dump());
    f.fake->run_pending();
    // The request has been handled and the box is open, yet the page must not have its answer
    // before the box is closed.
    EXPECT_FALSE(reply->answered()) << "still open";
    ASSERT_EQ(f.fake->open_message_dialogs(), 1u);
    f.fake->close_message_dialog();
    ASSERT_TRUE(f.fake->run_until([&] { return reply->answered(); }));
    EXPECT_EQ(json::parse(*reply->json), (json{{"ok", true}, {"value", nullptr}}));

    // With holding switched off a box answers without being closed by the test, so the waiting
    // helper can be used again.
    f.fake->hold_message_dialogs(false);
    value_of(dialog("message", {{"message", "a"}}));
    value_of(dialog("message", {{"message", "b"}, {"kind", "warning"}}));
    value_of(dialog("message", {{"message", "c"}, {"kind", "info"}}));
    const auto& shown = f.fake->message_dialogs();
    // The held box and the three after it, in the order they were shown; the indexes below rely on
    // that.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].kind, shell::message_kind::error);
    EXPECT_EQ(shown[0].title, "Zorvu");
    EXPECT_EQ(shown[0].ok_label, "Close");
    EXPECT_EQ(shown[1].kind, shell::message_kind::info) << "the default";
    EXPECT_EQ(shown[2].kind, shell::message_kind::warning);
    // An unknown kind is refused by name instead of falling back to info, which applies only when
    // no kind is given.
    EXPECT_EQ(error_of(dialog("message", {{"message", "d"}, {"kind", "fatal"}})),
              "invalid args `kind` for command `plugin:dialog|message`: expected \"info\", \"warning\" or \"error\", "
              "found \"fatal\"");
    EXPECT_EQ(error_of(dialog("message", json::object())),
              "invalid args `message` for command `plugin:dialog|message`: missing required key message");
}

TEST_F(dialog_test, the_page_script_sends_alert_to_message_and_confirm_to_the_refused_command) {
    // The script is examined as text and not run, so these checks depend on its exact spelling,
    // quotes included.
    const std::string script = shell::plugins::dialog_page_script();
    EXPECT_NE(script.find("window.alert"), std::string::npos);
    EXPECT_NE(script.find("'plugin:dialog|message'"), std::string::npos);
    EXPECT_NE(script.find("'plugin:dialog|confirm'"), std::string::npos);
    EXPECT_NE(script.find("return false;"), std::string::npos) << "confirm never reads as confirmed";
    // What the script's confirm meets on the native side.
    EXPECT_EQ(error_of(dialog("confirm", {{"message", "Sure?"}}, "main")),
              "Command plugin:dialog|confirm not allowed by ACL");
    // Every page gets it.
    const auto& main_scripts = f.fake->window("main").state().options.user_scripts;
    // The script must be present as an entry of its own, equal to the generated text, and not
    // merged into another script.
    EXPECT_NE(std::find(main_scripts.begin(), main_scripts.end(), script), main_scripts.end());
}

} // namespace
