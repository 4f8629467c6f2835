// One running copy per data folder: the name a copy claims, a later start
// that hands its arguments over and ends, and what the running copy does
// with them (a link to the pages, anything else the popover), on the fake
// session bus.
#include "support.hpp"

#include "lib/single_instance.hpp"
#include "lib/tray_popover.hpp"

#include "shell/core/instance_name.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using shell::instance_claim;

constexpr const char* k_identifier = "dev.zorvu.desktop";
constexpr const char* k_link = "zorvu://auth/callback?code=abc123";
const shell::rect k_icon{shell::physical_position{1800, 1050}, shell::physical_size{24, 24}};

// What D-Bus takes as a well-known name (elements of letters, digits, '_'
// and '-', none empty or starting with a digit, at least two, at most 255
// characters).
bool bus_name(const std::string& name) {
    static const std::regex rule(R"([A-Za-z_-][A-Za-z0-9_-]*(\.[A-Za-z_-][A-Za-z0-9_-]*)+)");
    return name.size() <= 255 && std::regex_match(name, rule);
}

TEST(instance_name, one_folder_one_name_and_two_folders_two) {
    const auto home = shell::instance_name(k_identifier, "/home/ada/.local/share/dev.zorvu.desktop");
    EXPECT_TRUE(bus_name(home)) << home;
    EXPECT_EQ(home.rfind("dev.zorvu.desktop.", 0), 0u) << home;
    for (const char* same : {"/home/ada/.local/share/dev.zorvu.desktop/", "/home/ada//.local/share/./dev.zorvu.desktop",
                             "/home/ada/x/../.local/share/dev.zorvu.desktop"})
        EXPECT_EQ(shell::instance_name(k_identifier, same), home) << same;
    for (const char* other :
         {"/home/bob/.local/share/dev.zorvu.desktop", "/tmp/e2e/a/home/.local/share/dev.zorvu.desktop"})
        EXPECT_NE(shell::instance_name(k_identifier, other), home) << other;
    EXPECT_NE(shell::instance_name("dev.other.desktop", "/home/ada/.local/share/dev.zorvu.desktop"), home);
}

TEST(instance_name, any_identifier_gives_a_bus_name) {
    for (const char* identifier : {"dev.zorvu.desktop", "com.example.2go", "a", "", "..x..y..", "dev.zor vu+é.app"}) {
        const auto name = shell::instance_name(identifier, "/data");
        EXPECT_TRUE(bus_name(name)) << identifier << " -> " << name;
    }
}

// The running copy on the fake desktop, holding its name, and the way a
// later start's arguments come to it.
class running_copy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(first.launched) << first.launched.err().message;
        auto claimed = zorvu::claim_running_copy(*first.fake, k_identifier, starts);
        ASSERT_TRUE(claimed) << claimed.err().message;
        ASSERT_EQ(*claimed, instance_claim::first);
        starts.attach(*first.app);
        main().state().visible = false; // hidden, as after the first click away
        first.fake->tray()->geometry = k_icon;
        first.fake->clear_log();
    }

    // A later start of the program with `arguments` on a desktop of its
    // own; the running copy then serves what it was handed.
    instance_claim start_again(std::vector<std::string> arguments) {
        shell::fake::platform later;
        std::vector<std::string> command_line{"/usr/bin/zorvu"};
        command_line.insert(command_line.end(), arguments.begin(), arguments.end());
        later.set_command_line(command_line);
        zorvu::later_starts never;
        auto claimed = zorvu::claim_running_copy(later, k_identifier, never);
        first.fake->run_pending();
        EXPECT_TRUE(claimed) << claimed.err().message;
        return claimed ? *claimed : instance_claim::alone;
    }

    shell::fake::window_probe main() { return first.fake->window("main"); }
    // The deep-link events the popover's page received, their payloads.
    std::vector<json> links_heard() {
        std::vector<json> out;
        for (const auto& d : zorvu::testing::deliveries(main()))
            if (d.at("event") == "deep-link://new-url") out.push_back(d.at("payload"));
        return out;
    }
    void listen_for_links() {
        ASSERT_EQ(main().invoke("plugin:event|listen", {{"event", "deep-link://new-url"}, {"handler", 7}}).at("ok"),
                  true);
    }
    json current_link() { return main().invoke("plugin:deep-link|get_current"); }

    zorvu::testing::fake_app first = zorvu::testing::make_fake_app();
    zorvu::later_starts starts;
};

TEST_F(running_copy, a_link_of_a_later_start_reaches_the_listening_page_and_the_popover_stays_hidden) {
    ASSERT_EQ(current_link(), (json{{"ok", true}, {"value", nullptr}}));
    listen_for_links();
    ASSERT_EQ(start_again({"ZORVU://auth/callback?code=abc123"}), instance_claim::handed_over);
    EXPECT_EQ(links_heard(), std::vector<json>{json{k_link}}) << "once, normalised";
    EXPECT_FALSE(main().state().visible);
    // The current link stays the start's: a page loaded later does not sign in again with it.
    EXPECT_EQ(current_link(), (json{{"ok", true}, {"value", nullptr}}));
}

TEST_F(running_copy, a_link_that_comes_before_the_page_listens_waits_for_it) {
    // Before the page asked for the current link, and after it asked but before it listens.
    ASSERT_EQ(start_again({"zorvu://auth/callback?code=first"}), instance_claim::handed_over);
    EXPECT_EQ(current_link().at("value"), nullptr);
    ASSERT_EQ(start_again({"zorvu://auth/callback?code=second"}), instance_claim::handed_over);
    EXPECT_TRUE(links_heard().empty());
    listen_for_links();
    EXPECT_EQ(links_heard(),
              (std::vector<json>{json{"zorvu://auth/callback?code=first"}, json{"zorvu://auth/callback?code=second"}}));
    // Listening again does not bring them back.
    listen_for_links();
    EXPECT_EQ(links_heard().size(), 2u);
}

struct plain_start_case {
    const char* name;
    std::vector<std::string> arguments;
};

class plain_start_test : public running_copy, public ::testing::WithParamInterface<plain_start_case> {};

TEST_P(plain_start_test, shows_the_popover_under_the_icon_as_a_click_does) {
    listen_for_links();
    ASSERT_EQ(start_again(GetParam().arguments), instance_claim::handed_over);
    EXPECT_EQ(first.fake->log(),
              (std::vector<std::string>{"set_position main 1560,395", "show main", "set_focus main"}));
    EXPECT_EQ(first.app->state<zorvu::TrayAnchor>()->load(), k_icon);
    EXPECT_TRUE(links_heard().empty());
    // The grace period holds as after a click.
    first.fake->advance(499ms);
    main().focus(false);
    EXPECT_TRUE(main().state().visible);
}

INSTANTIATE_TEST_SUITE_P(starts, plain_start_test,
                         ::testing::Values(plain_start_case{"no_argument", {}},
                                           plain_start_case{"https_link", {"https://example.com/?code=1"}},
                                           plain_start_case{"two_links",
                                                            {"zorvu://auth?code=a", "zorvu://auth?code=b"}},
                                           plain_start_case{"not_a_url", {"--verbose"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(running_copy, a_plain_start_while_the_popover_is_shown_leaves_it_there_and_focuses_it) {
    main().state().visible = true;
    ASSERT_EQ(start_again({}), instance_claim::handed_over);
    EXPECT_EQ(first.fake->log(), std::vector<std::string>{"set_focus main"});
    EXPECT_TRUE(main().state().visible);
}

TEST_F(running_copy, without_a_placed_tray_icon_the_popover_shows_under_the_last_click) {
    first.fake->tray()->geometry.reset();
    ASSERT_EQ(start_again({}), instance_claim::handed_over);
    EXPECT_EQ(first.fake->log(), (std::vector<std::string>{"show main", "set_focus main"})) << "nowhere to place it";
    main().state().visible = false;
    first.fake->clear_log();
    first.fake->tray_click(shell::mouse_button::left, shell::button_state::up, k_icon);
    main().state().visible = false;
    first.fake->clear_log();
    ASSERT_EQ(start_again({}), instance_claim::handed_over);
    EXPECT_EQ(first.fake->log(),
              (std::vector<std::string>{"set_position main 1560,395", "show main", "set_focus main"}));
}

TEST_F(running_copy, another_data_folder_is_another_program) {
    shell::fake::platform other;
    auto folders = other.folders();
    folders.data_home = "/home/other/.local/share";
    other.set_folders(folders);
    zorvu::later_starts starts_of_other;
    auto claimed = zorvu::claim_running_copy(other, k_identifier, starts_of_other);
    ASSERT_TRUE(claimed) << claimed.err().message;
    EXPECT_EQ(*claimed, instance_claim::first);
}

// The whole start, as the executable runs it.
class later_start_run : public running_copy {
protected:
    static zorvu::run_options options(std::function<void(shell::fake::platform&)> prepare = {}) {
        zorvu::run_options o;
        o.make_context = [] { return zorvu::testing::make_context({}); };
        o.make_platform = [prepare] {
            auto p = std::make_unique<shell::fake::platform>();
            p->set_command_line({"/usr/bin/zorvu", k_link});
            if (prepare) prepare(*p);
            auto* raw = p.get();
            // Runs only when the start goes on to its windows.
            p->post([raw] {
                std::fprintf(stderr, "windows %zu\n", raw->window_labels().size());
                raw->menu_click("quit");
            });
            return std::unique_ptr<shell::platform>(std::move(p));
        };
        return o;
    }
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        running_copy::SetUp();
    }
};

TEST_F(later_start_run, hands_over_and_ends_with_code_zero_before_any_window) {
    EXPECT_EXIT(zorvu::run_app(options()), ::testing::ExitedWithCode(0), "^$");
}

TEST_F(later_start_run, without_a_session_bus_runs_as_a_program_of_its_own) {
    EXPECT_EXIT(zorvu::run_app(options([](shell::fake::platform& p) { p.set_session_bus(false); })),
                ::testing::ExitedWithCode(0), "^windows 7\n$");
}

TEST_F(later_start_run, a_running_copy_that_does_not_answer_ends_the_start_with_101) {
    EXPECT_EXIT(zorvu::run_app(options([](shell::fake::platform& p) { p.fail("hand_over", "Timeout was reached"); })),
                ::testing::ExitedWithCode(101), "^error while running application: Timeout was reached\n$");
}

} // namespace
