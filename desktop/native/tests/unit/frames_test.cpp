// The frame commands: sizes (outer for help and settings, the popover's
// own), the placement under the stored tray rectangle, and their failures.
#include "command_support.hpp"

#include "commands/frames.hpp"
#include "lib/tray_popover.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using json = nlohmann::json;
using namespace zorvu::testing;
using shell::button_state;
using shell::mouse_button;

// A tray icon in physical pixels near the bottom right corner of the 1920 x 1080 monitor, close
// enough to the edges that a popover has to be pushed back onto the screen.
const shell::rect k_icon{shell::physical_position{1800, 1050}, shell::physical_size{24, 24}};

class frames : public ::testing::Test {
protected:
    // Starts with the main window hidden and an empty log, so that what a test finds in the log
    // comes from its own calls.
    void SetUp() override {
        ASSERT_TRUE(f.launched) << f.launched.err().message;
        f.fake->window("main").state().visible = false;
        f.fake->clear_log();
    }
    // The sizes are JSON values so that a test can send a wrong type as well. `from` is the
    // calling window, which need not be the one resized.
    json sync(std::string_view command, const json& width, const json& height, std::string_view from = "main") {
        return f.fake->window(from).invoke(command, {{"width", width}, {"height", height}});
    }

    fake_app f = make_fake_app();
};

TEST_F(frames, help_and_settings_take_the_outer_size_frame_included) {
    auto help = f.fake->window("help");
    // The fake window's frame adds 0 x 31 pixels around the content. The size asked for is the
    // outer one, so the content gets 500.5 - 31 = 469.5.
    help.state().frame = {0, 31};
    EXPECT_EQ(sync("sync_help_window_frame", 360, 500.5, "help"), ok());
    EXPECT_EQ(help.state().size, (shell::logical_size{360, 469.5}));

    // At scale 1.25 the physical frame is taken off in logical pixels.
    auto settings = f.fake->window("settings");
    // The frame is physical, the request logical: 16 / 1.25 = 12.8 and 39 / 1.25 = 31.2, so 480 x
    // 632 becomes 467.2 x 600.8. The division may round, hence the comparison with a tolerance.
    settings.state().scale = 1.25;
    settings.state().frame = {16, 39};
    EXPECT_EQ(sync("sync_settings_window_frame", 480, 632, "settings"), ok());
    EXPECT_NEAR(settings.state().size.width, 467.2, 1e-9);
    EXPECT_NEAR(settings.state().size.height, 600.8, 1e-9);
    EXPECT_EQ(f.fake->log(), (std::vector<std::string>{"set_size help 360x469.5", "set_size settings 467.2x600.8"}))
        << "neither window moved, showed or took the focus";
}

// A numeric string is not converted. The arguments are refused as a whole, so the valid height is
// not applied either.
TEST_F(frames, a_width_given_as_a_string_leaves_the_size) {
    const auto before = f.fake->window("help").state().size;
    EXPECT_EQ(sync("sync_help_window_frame", "360", 500),
              fail("invalid args `width` for command `sync_help_window_frame`: expected a number, found a string"));
    EXPECT_EQ(f.fake->window("help").state().size, before);
}

// A plain TEST with its own app, because the fixture's SetUp already uses the main window that is
// removed here. The call comes from receive, which stays in the configuration.
TEST(frame_windows, a_missing_window_has_its_own_text) {
    auto f = make_fake_app({.edit_config = [](json& cfg) {
        auto& windows = cfg["app"]["windows"];
        windows.erase(std::remove_if(windows.begin(), windows.end(),
                                     [](const json& w) {
                                         return w["label"] == "help" || w["label"] == "settings" ||
                                                w["label"] == "main";
                                     }),
                      windows.end());
    }});
    ASSERT_TRUE(f.launched) << f.launched.err().message;
    auto caller = f.fake->window("receive");
    const json size = {{"width", 360}, {"height", 500}};
    EXPECT_EQ(caller.invoke("sync_help_window_frame", size), fail("help webview window not found"));
    EXPECT_EQ(caller.invoke("sync_settings_window_frame", size), fail("settings webview window not found"));
    EXPECT_EQ(caller.invoke("sync_main_popover_frame", size), fail("main webview window not found"));
}

TEST_F(frames, sizes_that_are_not_positive_are_refused) {
    const auto before = f.fake->window("help").state().size;
    // Covers a zero width, a negative height and a negative zero. One bad side is enough to refuse
    // both.
    for (const auto& [w, h] : {std::pair{0.0, 500.0}, {360.0, -1.0}, {-0.0, 0.0}}) {
        EXPECT_EQ(sync("sync_help_window_frame", w, h, "help").at("ok"), false) << w << " x " << h;
        EXPECT_EQ(sync("sync_main_popover_frame", w, h).at("ok"), false) << w << " x " << h;
    }
    // The message repeats the numbers, so the page's author can see which side was wrong.
    EXPECT_EQ(sync("sync_settings_window_frame", 0, 500),
              fail("invalid frame size 0 x 500: width and height must be finite and positive"));
    EXPECT_EQ(f.fake->window("help").state().size, before);
    // JSON carries no infinity or NaN; the rule holds for them too.
    auto help = f.app->get_window("help");
    // Calls the size check directly. NaN is the tricky one: its comparisons with zero are false,
    // so a test for "zero or less" alone would let it through.
    for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")})
        EXPECT_FALSE(zorvu::frame_size(*help, 360, bad));
}

TEST_F(frames, a_size_past_the_monitor_is_set_and_only_one_past_any_window_is_bounded) {
    // The cap at the work area is the page's: a settings window taller than
    // its 1920 x 1080 monitor gets the height it asked for.
    EXPECT_EQ(sync("sync_settings_window_frame", 520, 2042, "settings"), ok());
    EXPECT_EQ(f.fake->window("settings").state().size, (shell::logical_size{520, 2042}));
    // Past the largest window the platform makes (32767 pixels a side), in
    // the window's logical pixels: at scale 2, 16383.5.
    EXPECT_EQ(sync("sync_help_window_frame", 1e9, 1e7, "help"), ok());
    EXPECT_EQ(f.fake->window("help").state().size, (shell::logical_size{32767, 32767}));
    f.fake->window("settings").state().scale = 2.0;
    // The two sides are bounded separately: the width falls to 32767 / 2 = 16383.5, while the
    // height of 500 stays as asked.
    EXPECT_EQ(sync("sync_settings_window_frame", 1e12, 500, "settings"), ok());
    EXPECT_EQ(f.fake->window("settings").state().size, (shell::logical_size{16383.5, 500}));
}

// Until a tray click has stored the icon's rectangle there is nothing to place the popover under,
// so the command succeeds with the resize alone.
TEST_F(frames, the_popover_before_any_tray_click_is_only_resized) {
    const auto where = f.fake->window("main").state().position;
    EXPECT_EQ(sync("sync_main_popover_frame", 360, 613), ok());
    EXPECT_EQ(f.fake->log(), std::vector<std::string>{"set_size main 360x613"});
    EXPECT_EQ(f.fake->window("main").state().position, where);
}

TEST_F(frames, after_a_tray_click_the_popover_is_placed_again_with_its_new_size) {
    // The click stores the icon's rectangle for later placements. It also shows the popover, which
    // is why the window is hidden and the log cleared before the command under test.
    f.fake->tray_click(mouse_button::left, button_state::up, k_icon);
    f.fake->window("main").state().visible = false; // hidden by other means: still placed
    f.fake->clear_log();
    // The size is set first, since the position depends on it. On the x axis 1560 + 360 = 1920:
    // the popover ends at the monitor's right edge.
    EXPECT_EQ(sync("sync_main_popover_frame", 360, 1016), ok());
    // Taller than the room under the icon: its bottom edge on the work
    // area's bottom (1040 - 1016). Neither shown nor focused.
    EXPECT_EQ(f.fake->log(), (std::vector<std::string>{"set_size main 360x1016", "set_position main 1560,24"}));
    EXPECT_FALSE(f.fake->window("main").state().visible);
}

TEST_F(frames, a_poisoned_anchor_keeps_the_new_size_and_says_so) {
    f.fake->tray_click(mouse_button::left, button_state::up, k_icon);
    // The state shared by the tray handlers and the frame command. An exception thrown inside
    // `with` marks its lock as poisoned.
    auto anchor = f.app->state<zorvu::TrayAnchor>();
    // A holder that fails inside the lock.
    EXPECT_THROW(anchor->with([](std::optional<shell::rect>&) -> int { throw std::runtime_error("inside"); }),
                 std::runtime_error);
    f.fake->clear_log();
    // The command resizes before it reads the anchor, so the error comes with the new size already
    // in place and no move after it.
    EXPECT_EQ(sync("sync_main_popover_frame", 360, 500), fail("poisoned lock: another task failed inside"));
    EXPECT_EQ(f.fake->log(), std::vector<std::string>{"set_size main 360x500"});
    // The tray handlers go on regardless.
    f.fake->window("main").state().visible = false;
    f.fake->clear_log();
    f.fake->tray_click(mouse_button::left, button_state::up, k_icon);
    // Focusing is the last step of showing the popover, so this entry means the click ran through
    // in spite of the poisoned lock.
    EXPECT_EQ(f.fake->log().back(), "set_focus main");
}

TEST_F(frames, failures_of_the_window_are_the_commands_error) {
    // The failure applies to one call only; the next sync resizes normally.
    f.fake->fail("set_size", "the window is gone", 1, "main");
    EXPECT_EQ(sync("sync_main_popover_frame", 360, 500), fail("the window is gone"));
    // Without a stored anchor the command would not move the window and the set_position failure
    // would never be met. That failure is set up after the click, so that the click cannot use it
    // up.
    f.fake->tray_click(mouse_button::left, button_state::up, k_icon);
    f.fake->clear_log();
    f.fake->fail("set_position", "no move", 1, "main");
    EXPECT_EQ(sync("sync_main_popover_frame", 360, 500), fail("no move"));
    EXPECT_EQ(f.fake->window("main").state().size, (shell::logical_size{360, 500})) << "the new size stays";
    // The outer size can be turned into a content size only once the frame is known, so a failure
    // to measure the window ends the command with that error.
    f.fake->fail("inner_size", "no frame", 1, "help");
    EXPECT_EQ(sync("sync_help_window_frame", 360, 500, "help"), fail("no frame"));
}

} // namespace
