/*
 * Builds application contexts from the built-in configuration and checks the values they carry,
 * the errors that broken configurations give, and the match between plug-in command tables and
 * their permission manifests. The context tests call make_context, which yields either a context
 * or an error, so its result is tested before it is read. Broken configurations are rows of a
 * table, each changing one value of the JSON before the context is made. The manifest test starts
 * nothing: it walks the plug-ins of an unlaunched app and reads JSON files below ZORVU_SOURCE_DIR,
 * so the source tree must be there at run time.
 */
#include "support.hpp"

#include "shell/core/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using json = nlohmann::json;
using zorvu::testing::built_in_config;
using zorvu::testing::make_context;

TEST(config, carries_the_identity_and_the_package_record) {
    auto ctx = make_context({});
    // An assertion rather than an expectation, because every line below reads through ctx, which
    // holds no context after a failure.
    ASSERT_TRUE(ctx) << ctx.err().message;
    EXPECT_EQ(ctx->config.product_name, "Zorvu");
    EXPECT_EQ(ctx->config.version, "1.3.0");
    EXPECT_EQ(ctx->config.identifier, "dev.zorvu.desktop");
    EXPECT_EQ(ctx->package.name, ctx->config.product_name);
    // The parsed version must print back to the text it came from; 1.3.0 also has to split into 1,
    // 3 and 0 below.
    EXPECT_EQ(ctx->package.version.text(), ctx->config.version);
    EXPECT_EQ(ctx->package.version.major, 1u);
    EXPECT_EQ(ctx->package.version.minor, 3u);
    EXPECT_EQ(ctx->package.version.patch, 0u);
    EXPECT_EQ(ctx->package.description, "Zorvu - Cross-device file transfer");
    EXPECT_EQ(ctx->package.package_name, "zorvu-desktop");
    EXPECT_EQ(ctx->config.dev_url, "http://localhost:1420/");
    EXPECT_EQ(ctx->config.frontend_dist, "../dist");
    EXPECT_FALSE(ctx->app_icon);
    EXPECT_FALSE(ctx->tray_icon);
    ASSERT_TRUE(ctx->default_window_icon);
    EXPECT_EQ(ctx->default_window_icon->pixels.size(), 16u * 16u * 4u);
    EXPECT_TRUE(ctx->plugin_global_scripts.empty());
}

TEST(config, carries_the_policy_and_the_deep_link_scheme) {
    auto ctx = make_context({});
    ASSERT_TRUE(ctx);
    // The maps are compared whole, so an additional or missing directive fails as well as a
    // changed one. The order written here does not matter, since std::map sorts its keys.
    EXPECT_EQ(ctx->config.security.csp, (std::map<std::string, std::string>{
                                            {"default-src", "'self'"},
                                            {"connect-src", "'self' https: http://localhost:* http://127.0.0.1:* wss:"},
                                            {"img-src", "'self' data: https:"},
                                            {"script-src", "'self' 'unsafe-inline'"},
                                            {"style-src", "'self' 'unsafe-inline'"}}));
    EXPECT_TRUE(ctx->config.security.extend_csp);
    EXPECT_FALSE(ctx->config.security.freeze_prototype);
    EXPECT_EQ(ctx->config.plugins, (json{{"deep-link", {{"desktop", {{"schemes", {"zorvu"}}}}}}}));
    const auto& caps = ctx->config.security.capabilities;
    ASSERT_EQ(caps.size(), 3u);
    EXPECT_EQ(caps[0]["identifier"], "default");
    EXPECT_EQ(caps[0]["local"], true);
    EXPECT_FALSE(caps[0].contains("remote"));
    // Only the number is fixed here, so granting or removing a permission of the default
    // capability means changing it too.
    EXPECT_EQ(caps[0]["permissions"].size(), 29u);
    // JSON arrays compare in order: the windows must be listed in the same sequence as in the
    // configuration.
    EXPECT_EQ(caps[0]["windows"],
              (json{"main", "receive", "settings", "qr-pairing", "auth", "help", "transfer-history", "send"}));
    // The autostart entry is the settings window's alone.
    EXPECT_EQ(caps[1]["identifier"], "settings");
    EXPECT_EQ(caps[1]["windows"], (json{"settings"}));
    EXPECT_EQ(caps[1]["permissions"], (json{"autostart:default"}));
    // The object store's objects go through the program for the windows
    // that move them, to the endpoint of the build's profile only.
    EXPECT_EQ(caps[2]["identifier"], "object-store");
    EXPECT_EQ(caps[2]["windows"], (json{"send", "receive"}));
    // The endpoint is expected with its placeholder unexpanded: the context still holds the
    // variable's name, not a value.
    EXPECT_EQ(caps[2]["permissions"], (json{{{"identifier", "http:allow-fetch-bytes"},
                                             {"allow", {{{"endpoint", "${VITE_BUCKET_ENDPOINT}"}}}}}}));
}

// The name ends up in the test's name, so it must be unique and hold only letters, digits and
// underscores. The error is a fragment of the expected message.
struct broken_config {
    const char* name;
    std::function<void(json&)> edit;
    const char* error;
};

class broken_config_test : public ::testing::TestWithParam<broken_config> {};

TEST_P(broken_config_test, fails_the_context) {
    auto ctx = make_context({.edit_config = GetParam().edit});
    ASSERT_FALSE(ctx);
    // Searching for a fragment lets the message carry more detail around it; the full text is
    // printed when nothing matches.
    EXPECT_NE(ctx.err().message.find(GetParam().error), std::string::npos) << ctx.err().message;
}

INSTANTIATE_TEST_SUITE_P(
    cases, broken_config_test,
    ::testing::Values(
        broken_config{"version", [](json& c) { c["version"] = "1.3.0.0"; }, "invalid version"},
        broken_config{"leading_zero", [](json& c) { c["version"] = "01.3.0"; }, "invalid version"},
        broken_config{"dev_url", [](json& c) { c["build"]["devUrl"] = "localhost:1420"; }, "`devUrl` is not a URL"},
        broken_config{"window_type", [](json& c) { c["app"]["windows"][0]["visible"] = "yes"; },
                      "`visible` must be a boolean"},
        broken_config{"duplicate_label", [](json& c) { c["app"]["windows"][1]["label"] = "main"; },
                      "two windows with the label main"},
        broken_config{"permission", [](json& c) { c["app"]["security"]["capabilities"][0]["permissions"][0] = "Fs:X"; },
                      "invalid permission identifier"},
        broken_config{"csp", [](json& c) { c["app"]["security"]["csp"]["img-src"] = 1; }, "a text of sources"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(config, a_semantic_version_keeps_its_parts) {
    auto v = shell::parse_semantic_version("2.10.3-beta.1+build.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->pre_release, "beta.1");
    EXPECT_EQ(v->build, "build.5");
    EXPECT_EQ(v->text(), "2.10.3-beta.1+build.5");
    // One way to fail each: nothing at all, too few numbers, a letter for a number, a dash with no
    // pre-release after it, a leading sign, and an empty middle number.
    for (const char* bad : {"", "1", "1.2", "1.2.x", "1.2.3-", "-1.2.3", "1..3"})
        EXPECT_FALSE(shell::parse_semantic_version(bad)) << bad;
}

// Every command in a plug-in's table is granted by the permission its row
// names, in the plug-in's own manifest.
TEST(plugin_tables, agree_with_the_permission_manifests) {
    auto f = zorvu::testing::make_fake_app({.launch = false});
    ASSERT_TRUE(f.app);
    const std::filesystem::path shell_dir = std::filesystem::path(ZORVU_SOURCE_DIR) / "desktop/native/shell";
    for (const auto& p : f.app->plugins()) {
        SCOPED_TRACE(p->id());
        auto file = shell_dir / "plugins" / p->id() / "permissions.json";
        // A plug-in's manifest lies under plugins or, failing that, under builtins, in a directory
        // named after its id.
        if (!std::filesystem::exists(file)) file = shell_dir / "builtins" / p->id() / "permissions.json";
        std::ifstream in(file);
        ASSERT_TRUE(in) << file;
        const json manifest = json::parse(in);
        const std::string plugin = manifest.at("plugin").get<std::string>();
        EXPECT_TRUE(plugin == p->id() || plugin == "core:" + p->id());
        for (const auto& c : p->commands()) {
            SCOPED_TRACE(c.name);
            // This must stop the test: the next line indexes a const JSON object, which is
            // undefined for a key that does not exist.
            ASSERT_TRUE(manifest["permissions"].contains(c.permission)) << c.permission;
            const auto& commands = manifest["permissions"][c.permission]["commands"];
            EXPECT_NE(std::find(commands.begin(), commands.end(), c.name), commands.end());
        }
    }
}

} // namespace
