/*
 * Runs the whole program start in child processes and checks how each ends: the exit code and the
 * text on standard error. The options passed to run_app replace the context, the thread start and
 * the platform, so each test can make one step fail or report what it saw. Besides these, one test
 * checks the list of plug-ins without running anything, and one that a platform call from another
 * thread kills the process.
 */
#include "support.hpp"

#include "lib/run.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace {

using zorvu::testing::make_context;

class run_app_test : public ::testing::Test {
protected:
    // run_app starts threads, and a plain fork from a process with threads is fragile. This style
    // starts the test program afresh for the child, which runs the test again up to the death
    // assertion.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    static zorvu::run_options fixture_options() {
        zorvu::run_options o;
        o.make_context = [] { return make_context({}); };
        return o;
    }
};

TEST(make_builder, registers_the_shell_builtins_then_the_twelve_plugins_in_order) {
    const auto b = zorvu::make_builder();
    std::vector<std::string> ids;
    // Comparing the full list fixes the order too: five built-ins first, then the twelve, with
    // nothing extra.
    for (const auto& p : b.plugins()) ids.push_back(p->id());
    EXPECT_EQ(ids, (std::vector<std::string>{"app", "event", "window", "webview", "path", "clipboard-manager", "dialog",
                                             "fs", "http", "notification", "os", "process", "shell", "opener",
                                             "deep-link", "store", "autostart"}));
}

TEST_F(run_app_test, quit_from_the_tray_menu_ends_with_code_zero) {
    auto o = fixture_options();
    // Has the signature of pthread_create and passes everything on to it, after reading the stack
    // size the caller asked for.
    o.start_thread = [](pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
        std::size_t stack = 0;
        pthread_attr_getstacksize(attr, &stack);
        std::fprintf(stderr, "context stack %zu\n", stack);
        return pthread_create(t, attr, fn, arg);
    };
    o.make_platform = [] {
        auto p = std::make_unique<shell::fake::platform>();
        // Queued before the loop: runs once the windows and the tray exist.
        auto* raw = p.get();
        // raw stays valid after p is moved below, since the move hands over the pointer and leaves
        // the object where it is.
        p->post([raw] {
            std::fprintf(stderr, "windows %zu\n", raw->window_labels().size());
            raw->menu_click("quit");
        });
        return std::unique_ptr<shell::platform>(std::move(p));
    };
    // The pattern is matched against the child's standard error, which is why the hooks print
    // there. 8388608 is 8 * 1024 * 1024, and the two lines must follow each other directly.
    EXPECT_EXIT(zorvu::run_app(std::move(o)), ::testing::ExitedWithCode(0), "context stack 8388608\nwindows 7\n");
}

TEST_F(run_app_test, a_context_thread_that_cannot_start_ends_with_101) {
    auto o = fixture_options();
    // Like pthread_create, it returns the error number rather than setting errno. The context
    // function is never run.
    o.start_thread = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
    o.make_platform = []() -> std::unique_ptr<shell::platform> {
        // Must not appear: the pattern below is anchored at both ends, so this extra line would
        // fail the test and show that the platform was made too early.
        std::fprintf(stderr, "platform made\n");
        return std::make_unique<shell::fake::platform>();
    };
    EXPECT_EXIT(zorvu::run_app(std::move(o)), ::testing::ExitedWithCode(101),
                "^unable to create thread with 8MiB stack: Resource temporarily unavailable\n$");
}

TEST_F(run_app_test, a_context_that_fails_to_build_ends_with_101) {
    auto o = fixture_options();
    o.make_context = [] { return make_context({.edit_config = [](nlohmann::json& cfg) { cfg["version"] = "1.3"; }}); };
    // The cause is printed first, then the general sentence. The pattern is tied to the end alone.
    EXPECT_EXIT(zorvu::run_app(std::move(o)), ::testing::ExitedWithCode(101),
                "invalid version 1.3\nthe generated application context failed during creation\n$");
}

TEST_F(run_app_test, an_application_that_fails_to_build_ends_with_101) {
    auto o = fixture_options();
    o.make_platform = [] {
        auto p = std::make_unique<shell::fake::platform>();
        p->fail("init", "cannot open display");
        return std::unique_ptr<shell::platform>(std::move(p));
    };
    EXPECT_EXIT(zorvu::run_app(std::move(o)), ::testing::ExitedWithCode(101),
                "^error while running application: .*cannot open display.*\n$");
}

TEST_F(run_app_test, a_failing_setup_hook_ends_with_101) {
    auto o = fixture_options();
    o.make_platform = [] {
        auto p = std::make_unique<shell::fake::platform>();
        // The platform starts, but the tray fails during setup, so the message differs from that
        // of a failed init.
        p->fail("create_tray", "no tray");
        return std::unique_ptr<shell::platform>(std::move(p));
    };
    EXPECT_EXIT(zorvu::run_app(std::move(o)), ::testing::ExitedWithCode(101), "^Failed to setup app: no tray\n$");
}

// A window-system call off the main thread is a bug: it stops the program
// at once and names the call and where it was made.
TEST_F(run_app_test, a_platform_call_off_the_main_thread_stops_the_program_naming_the_call) {
    auto f = zorvu::testing::make_fake_app();
    ASSERT_TRUE(f.launched);
    // The thread is started within the statement, so it exists only in the child. That process
    // dies before join can return.
    EXPECT_DEATH(std::thread([&] { (void)f.fake->monitors(); }).join(),
                 "platform\\.hpp:[0-9]+: monitors called off the main thread");
}

} // namespace
