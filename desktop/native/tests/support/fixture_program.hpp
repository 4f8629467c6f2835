#pragma once

// For GUI tests that run the program's own set-up on a page made for the
// tests: the page reports what it sees through the bridge
// (`fixture_report`, a key and a value), and the test waits for the
// reports by window and key. The program runs in a home of its own.
#include "commands/router.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"

#include "shell/core/app.hpp"

#include "support/desktop_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorvu::testing {

struct fixture_program {
    std::unique_ptr<shell::app> app;
    std::map<std::string, std::map<std::string, nlohmann::json>> reports; // label -> key -> value
    std::filesystem::path home;
};

// The report `key` of window `label`, or null while there is none.
inline const nlohmann::json* find_report(const fixture_program& p, const std::string& label, const std::string& key) {
    auto w = p.reports.find(label);
    if (w == p.reports.end()) return nullptr;
    auto k = w->second.find(key);
    return k == w->second.end() ? nullptr : &k->second;
}

// Runs the GTK loop until window `label` reports `key` or its page reports
// a failure (a test failure); the report, or "(no report)".
inline const nlohmann::json& wait_for_report(fixture_program& p, const std::string& label, const std::string& key) {
    static const nlohmann::json missing = "(no report)";
    pump_until([&] { return find_report(p, label, key) || find_report(p, label, "failure"); });
    if (const nlohmann::json* failure = find_report(p, label, "failure"))
        ADD_FAILURE() << label << " page failed: " << failure->dump();
    const nlohmann::json* r = find_report(p, label, key);
    return r ? *r : missing;
}

// How a test sets the program up.
struct fixture_setup {
    const shell::asset_table_data* assets = nullptr; // the test's pages
    std::string name;                                // of the home, made below /tmp
    std::vector<std::string> folders;                // made in the home besides the XDG ones
    std::string_view config_json;                    // instead of the built-in configuration, when set
    std::function<void(shell::builder&)> adjust;     // sets the builder further
    std::function<bool(shell::invocation&)> command; // answers the test's own commands (true when it did)
};

// Makes the home, then builds the program's set-up as `setup` says and
// launches it. The page's reports go into `p`; other commands go to
// `setup.command`, then to the program's router. Failures are fatal test
// failures.
inline void launch_fixture_program(fixture_program& p, fixture_setup setup) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop-session";
    ASSERT_NE(setup.assets, nullptr);
    std::string pattern = "/tmp/" + setup.name + ".XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    p.home = pattern;
    use_home(p.home);
    for (const auto& folder : setup.folders) std::filesystem::create_directories(p.home / folder);

    zorvu::static_data data = zorvu::built_in_data();
    data.assets = setup.assets;
    if (!setup.config_json.empty()) data.config_json = setup.config_json;
    auto ctx = zorvu::build_context(data);
    ASSERT_TRUE(ctx) << ctx.err().message;

    shell::builder b = zorvu::make_builder();
    if (setup.adjust) setup.adjust(b);
    b.invoke_handler([&p, command = std::move(setup.command)](shell::invocation& call) {
        if (call.command == "fixture_report") {
            p.reports[call.window_label][call.args.value("key", "")] = call.args.value("value", nlohmann::json());
            call.responder.resolve(nullptr);
            return true;
        }
        if (command && command(call)) return true;
        return zorvu::route_command(call);
    });
    auto built = std::move(b).build(std::move(*ctx), shell::make_platform());
    ASSERT_TRUE(built) << built.err().message;
    p.app = std::move(*built);
    auto launched = p.app->launch();
    ASSERT_TRUE(launched) << launched.err().message;
}

// Ends the program and removes its home.
inline void close_fixture_program(fixture_program& p) {
    p.app.reset();
    std::error_code ec;
    std::filesystem::remove_all(p.home, ec);
}

} // namespace zorvu::testing
