#pragma once

#include "lib/context.hpp"
#include "lib/run.hpp"

#include "shell/core/app.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/assets.hpp"
#include "shell/platform/fake/fake_platform.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern const shell::asset_table_data zorvu_fixture_assets;
extern const shell::asset_table_data zorvu_frontend_assets;

namespace zorvu::testing {

// The configuration this executable carries, as JSON, to change in a test.
nlohmann::json built_in_config();

struct fake_app_options {
    // Changes to the configuration before the context is built.
    std::function<void(nlohmann::json&)> edit_config;
    const shell::asset_table_data* assets = &zorvu_fixture_assets;
    // Replaces the asset provider made from `assets`.
    std::function<std::unique_ptr<shell::asset_provider>()> provider;
    // The program's own builder (plug-ins, route_command, setup_app), or a
    // bare one with only the shell's built-ins.
    bool program_builder = true;
    std::function<void(shell::builder&)> edit_builder;
    std::function<void(shell::fake::platform&)> prepare_platform;
    bool launch = true;
    // After the launch, loads the page of every window still waiting for
    // its first show, as if each had been shown once: a test may then post
    // from any window. False keeps the start as the program has it.
    bool load_every_page = true;
};

// An application on the fake platform, built like the program builds it.
struct fake_app {
    shell::fake::platform* fake = nullptr; // owned by the application
    std::unique_ptr<shell::app> app;
    shell::noresult launched;
};

fake_app make_fake_app(fake_app_options options = {});

// The event deliveries {event, handler, payload} a window's page got, in
// order: the delivery scripts the shell ran in it, read back.
std::vector<nlohmann::json> deliveries(const shell::fake::window_probe& window);

// Serves the fixture table with some paths replaced (a damaged logo...).
class patched_assets final : public shell::asset_provider {
public:
    explicit patched_assets(std::map<std::string, std::vector<std::uint8_t>> patches);
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
    std::vector<shell::stored_asset> entries() const override { return m_base.entries(); }
    std::vector<shell::csp_hash> page_hashes(std::string_view p) const override { return m_base.page_hashes(p); }

private:
    shell::embedded_assets m_base{zorvu_fixture_assets};
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> m_patches;
};

// A context from the built-in data with an edited configuration.
shell::result<shell::app_context> make_context(const fake_app_options& options);

} // namespace zorvu::testing
