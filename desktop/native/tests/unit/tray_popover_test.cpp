/*
 * Drives a faked tray icon and the window `main` to pin down when the popover shows, where it
 * lands and when it hides. The fixture launches an app, marks `main` as hidden and empties the
 * fake's log, so that the log holds just the calls a test causes. A click that shows the popover
 * stores the icon's rectangle, then places, shows and focuses the window, and starts a period of
 * 500 ms in which a focus loss is ignored. The tests move time with advance(). The later tests
 * call the placement and the pixel conversion directly, with no click.
 */
#include "support.hpp"

#include "lib/tray_popover.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using shell::button_state;
using shell::mouse_button;
using zorvu::testing::make_fake_app;

const shell::rect k_icon{shell::physical_position{1800, 1050}, shell::physical_size{24, 24}};

class tray_popover_test : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use `f` without
    // checking the launch again.
    void SetUp() override {
        ASSERT_TRUE(f.launched) << f.launched.err().message;
        // The window starts visible, and a click on a visible popover hides it: without this line
        // a test's first click would take the hide path. Writing the state directly adds nothing
        // to the log.
        main().state().visible = false; // as after a first hide
        f.fake->clear_log();
    }
    shell::fake::window_probe main() { return f.fake->window("main"); }
    void click(mouse_button b = mouse_button::left, button_state s = button_state::up, shell::rect r = k_icon) {
        f.fake->tray_click(b, s, r);
    }
    // Empty until a click has taken the show path, so it also tells a show from a hide.
    std::optional<shell::rect> anchor() { return f.app->state<zorvu::TrayAnchor>()->load(); }

    // GoogleTest builds a new fixture object for each test, so the clock, the planned failures and
    // the stored anchor do not carry over.
    zorvu::testing::fake_app f = make_fake_app();
};

TEST_F(tray_popover_test, a_released_left_click_shows_the_popover_under_the_icon) {
    click();
    // Centred on the icon, x would be 1800 + 12 - 180 = 1632, but 1632 + 360 passes the right edge
    // at 1920, so x becomes 1920 - 360 = 1560. There is no room below the icon either: y becomes
    // 1040 - 645 = 395.
    EXPECT_EQ(f.fake->log(), (std::vector<std::string>{"set_position main 1560,395", "show main", "set_focus main"}));
    EXPECT_EQ(anchor(), k_icon);
    // Within the grace period a focus loss leaves it; at the deadline it hides.
    f.fake->advance(499ms);
    main().focus(false);
    EXPECT_TRUE(main().state().visible);
    // This makes it exactly 500 ms since the show: the deadline itself no longer protects the
    // window.
    f.fake->advance(1ms);
    main().focus(false);
    EXPECT_FALSE(main().state().visible);
}

TEST_F(tray_popover_test, a_second_click_hides_it_and_keeps_both_values) {
    click();
    const auto stored = anchor();
    f.fake->advance(10s);
    f.fake->clear_log();
    // The rectangle differs from the first click's, so a hide that stored its own would fail the
    // comparison of the anchors below.
    click(mouse_button::left, button_state::up, {shell::physical_position{0, 0}, shell::physical_size{1, 1}});
    EXPECT_EQ(f.fake->log(), std::vector<std::string>{"hide main"});
    EXPECT_EQ(anchor(), stored);
    // The deadline did not move: a focus loss now hides at once.
    main().state().visible = true;
    // Had the hiding click started a new period, this focus loss would fall inside it and the
    // window would stay.
    main().focus(false);
    EXPECT_FALSE(main().state().visible);
}

TEST_F(tray_popover_test, other_tray_events_do_nothing) {
    click(mouse_button::left, button_state::down);
    click(mouse_button::right, button_state::up);
    click(mouse_button::right, button_state::down);
    click(mouse_button::middle, button_state::up);
    for (auto kind : {shell::tray_event_kind::double_click, shell::tray_event_kind::enter, shell::tray_event_kind::move,
                      shell::tray_event_kind::leave}) {
        shell::tray_event e;
        e.kind = kind;
        // The rectangle is filled in as for a click, so that the kind of the event is what makes
        // the difference.
        e.rect = k_icon;
        f.fake->tray_event(e);
    }
    EXPECT_TRUE(f.fake->log().empty());
    EXPECT_FALSE(anchor());
}

TEST_F(tray_popover_test, the_first_click_on_a_visible_popover_only_hides_it) {
    main().state().visible = true;
    click();
    EXPECT_EQ(f.fake->log(), std::vector<std::string>{"hide main"});
    EXPECT_FALSE(anchor());
    // Without a deadline the first focus loss hides at once.
    main().state().visible = true;
    main().focus(false);
    EXPECT_FALSE(main().state().visible);
}

TEST_F(tray_popover_test, a_focus_gain_changes_nothing) {
    main().state().visible = true;
    main().focus(true);
    EXPECT_TRUE(main().state().visible);
    EXPECT_TRUE(f.fake->log().empty());
}

TEST_F(tray_popover_test, an_unreadable_visibility_takes_the_show_path) {
    main().state().visible = true;
    // The third argument is how many calls fail. The window is in fact visible, so a readable
    // answer would make the click hide it; an error counts as hidden.
    f.fake->fail("is_visible", "unknown", 1, "main");
    click();
    EXPECT_EQ(f.fake->log(), (std::vector<std::string>{"set_position main 1560,395", "show main", "set_focus main"}));
    EXPECT_EQ(anchor(), k_icon);
}

TEST_F(tray_popover_test, a_failed_placement_still_shows_and_focuses) {
    // Placement needs the outer size, so it gives up before set_position, and the click handler
    // carries on without it.
    f.fake->fail("outer_size", "no frame", 1, "main");
    click();
    EXPECT_EQ(f.fake->log(), (std::vector<std::string>{"show main", "set_focus main"}));
    EXPECT_EQ(anchor(), k_icon) << "stored before the placement";
    // Failing show and focus are ignored as well.
    main().state().visible = false;
    f.fake->fail("show", "x", 1, "main");
    f.fake->fail("set_focus", "x", 1, "main");
    f.fake->clear_log();
    click();
    // A failed call leaves no log entry, so only the placement remains; it works again because its
    // single failure was used up by the first click.
    EXPECT_EQ(f.fake->log(), std::vector<std::string>{"set_position main 1560,395"});
}

// The second show comes at 2 s and moves the deadline to 2.5 s, so the focus loss at 2.4 s is
// ignored. Measured against the first deadline, 0.5 s, it would hide the window.
TEST_F(tray_popover_test, each_show_by_the_tray_moves_the_deadline) {
    click();
    f.fake->advance(2s);
    main().state().visible = false;
    click();
    f.fake->advance(400ms);
    main().focus(false);
    EXPECT_TRUE(main().state().visible);
}

// Placement: the cases of a 1920 x 1080 desktop with its task bar.
struct placement_case {
    // Becomes part of the test's name, so it must be unique and hold no spaces.
    const char* name;
    shell::rect tray;
    // Left empty in the cases that bring their own monitors, where it is not read.
    shell::physical_rect work_area;
    // In physical pixels, like `expected`; the test divides it by the scale for the fake window.
    shell::physical_size outer;
    double scale;
    shell::physical_position expected;
    std::vector<shell::monitor> monitors{}; // when given, in place of the one of `work_area`
};

class anchor_test : public ::testing::TestWithParam<placement_case> {};

TEST_P(anchor_test, centres_the_popover_under_the_icon_inside_the_work_area) {
    const auto c = GetParam();
    auto f = make_fake_app({.prepare_platform = [&](shell::fake::platform& p) {
        // Returning here keeps the single monitor below from replacing the case's own list.
        if (!c.monitors.empty()) return p.set_monitors(c.monitors);
        const shell::physical_rect area{0, 0, static_cast<std::uint32_t>(1920 * c.scale),
                                        static_cast<std::uint32_t>(1080 * c.scale)};
        p.set_monitors({shell::monitor{"m", area, c.work_area, c.scale, true}});
    }});
    ASSERT_TRUE(f.launched);
    auto& s = f.fake->window("main").state();
    s.scale = c.scale;
    // The fake keeps a logical size and multiplies it by the scale: 360 x 645 at 1.5 is stored as
    // 240 x 430. Without the division the popover would measure 540 pixels across.
    s.size = {c.outer.width / c.scale, c.outer.height / c.scale};
    ASSERT_TRUE(zorvu::anchor_popover_to_tray(*f.app->get_window("main"), c.tray));
    EXPECT_EQ(s.position, c.expected);
}

const shell::physical_rect k_bottom_bar{0, 0, 1920, 1040};
// A second monitor to the left of the primary one, at negative x.
const std::vector<shell::monitor> k_left_and_primary{
    shell::monitor{"left", {-1280, 0, 1280, 1024}, {-1280, 0, 1280, 984}, 1.0, false},
    shell::monitor{"primary", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}};

// The popover is centred on the icon, 4 physical pixels below it, then clamped to the work area of
// the monitor holding the icon's centre. For "odd_sizes", x = 1000 + 12 - 180 = 832 and y = 500 +
// 24 + 4 = 528. The gap does not scale: at 1.5 the icon ends at 30 + 24 = 54 and y is 58. When the
// popover is taller than the area, the top edge wins over the bottom one (0, not 600 - 645). A
// centre on no monitor means no clamping, so x stays 2832 although the monitor ends at 1920.
INSTANTIATE_TEST_SUITE_P(
    cases, anchor_test,
    ::testing::Values(placement_case{"task_bar_at_the_bottom", k_icon, k_bottom_bar, {360, 645}, 1.0, {1560, 395}},
                      placement_case{"task_bar_at_the_top",
                                     {shell::physical_position{1800, 8}, shell::physical_size{24, 24}},
                                     {0, 40, 1920, 1040},
                                     {360, 645},
                                     1.0,
                                     {1560, 40}},
                      placement_case{
                          "taller_than_the_work_area", k_icon, {0, 0, 1920, 600}, {360, 645}, 1.0, {1560, 0}},
                      placement_case{"odd_sizes",
                                     {shell::physical_position{1000, 500}, shell::physical_size{25, 24}},
                                     k_bottom_bar,
                                     {361, 100},
                                     1.0,
                                     {832, 528}},
                      placement_case{"centre_on_no_monitor",
                                     {shell::physical_position{3000, 1050}, shell::physical_size{24, 24}},
                                     k_bottom_bar,
                                     {360, 645},
                                     1.0,
                                     {2832, 1078}},
                      placement_case{"logical_rectangle_at_scale_1_5",
                                     {shell::logical_position{100.5, 20.25}, shell::logical_size{16, 16}},
                                     {0, 0, 1920, 1080},
                                     {360, 645},
                                     1.5,
                                     {0, 58}},
                      placement_case{"left_edge",
                                     {shell::physical_position{2, 1050}, shell::physical_size{24, 24}},
                                     k_bottom_bar,
                                     {360, 645},
                                     1.0,
                                     {0, 395}},
                      // Scale 1.5, odd sizes everywhere: the tray rectangle (1000.5, 1051.3)
                      // 16.5 x 15 becomes (1501, 1577) 25 x 23 (22.5 goes up); the halves
                      // drop their odd pixel: 1501 + 12 - 270 = 1243; y is clamped to
                      // 1575 - 967.
                      placement_case{"scale_1_5_with_odd_sizes",
                                     {shell::logical_position{1000.5, 1051.3}, shell::logical_size{16.5, 15}},
                                     {0, 0, 2880, 1575},
                                     {541, 967},
                                     1.5,
                                     {1243, 608}},
                      placement_case{"negative_coordinates_on_a_left_monitor",
                                     {shell::physical_position{-100, 990}, shell::physical_size{24, 24}},
                                     {},
                                     {360, 645},
                                     1.0,
                                     {-360, 339},
                                     k_left_and_primary},
                      placement_case{"left_edge_of_a_left_monitor",
                                     {shell::physical_position{-1279, 990}, shell::physical_size{24, 24}},
                                     {},
                                     {360, 645},
                                     1.0,
                                     {-1280, 339},
                                     k_left_and_primary},
                      // The centre (0, 1002) lies on the primary monitor, whose left edge
                      // is inside it: that monitor's work area clamps.
                      placement_case{"centre_on_the_edge_between_monitors",
                                     {shell::physical_position{-12, 990}, shell::physical_size{24, 24}},
                                     {},
                                     {360, 645},
                                     1.0,
                                     {0, 395},
                                     k_left_and_primary}),
    [](const auto& info) { return std::string(info.param.name); });

// Position and size are each scaled and then rounded: 100.5 * 1.5 = 150.75 gives 151, and 20.25 *
// 1.5 = 30.375 gives 30.
TEST(anchor, converts_logical_rectangles_half_away_from_zero) {
    const auto r = zorvu::to_physical({shell::logical_position{100.5, 20.25}, shell::logical_size{16, 16}}, 1.5);
    EXPECT_EQ(r, (shell::physical_rect{151, 30, 24, 24}));
    const auto n =
        zorvu::to_physical({shell::logical_position{-2.5 / 1.0, std::nan("")}, shell::logical_size{-3, 1e12}}, 1.0);
    // -2.5 rounds to -3, not -2. Input that has no pixel value still gives a defined one: NaN
    // becomes 0, a negative width 0, and a height too large for 32 bits the largest unsigned
    // value.
    EXPECT_EQ(n, (shell::physical_rect{-3, 0, 0, 4294967295u}));
}

// The caller gets the platform's own error text, and the window is not moved on a guess of its
// size.
TEST(anchor, a_failed_outer_size_leaves_the_window_where_it_is) {
    auto f = make_fake_app();
    ASSERT_TRUE(f.launched);
    f.fake->fail("outer_size", "no frame", 1, "main");
    auto r = zorvu::anchor_popover_to_tray(*f.app->get_window("main"), k_icon);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.err().message, "no frame");
    EXPECT_EQ(f.fake->window("main").state().position, (shell::physical_position{0, 0}));
}

} // namespace
