/*
 * Builds an application on the fake platform for unit tests and reads back the events its windows
 * were sent. make_fake_app takes a context from make_context, passes it with the platform to a
 * builder, then launches and loads pages as the options ask. A failed context or build comes back
 * in launched with app null, so check that first.
 */
#include "support.hpp"

#include "shell/core/ipc.hpp"

namespace zorvu::testing {

nlohmann::json built_in_config() { return nlohmann::json::parse(built_in_data().config_json); }

shell::result<shell::app_context> make_context(const fake_app_options& options) {
    static_data data = built_in_data();
    data.assets = options.assets;
    // Declared outside the if so the edited JSON still exists when build_context reads data, even
    // if config_json only views it.
    std::string text;
    if (options.edit_config) {
        auto cfg = built_in_config();
        options.edit_config(cfg);
        text = cfg.dump();
        data.config_json = text;
    }
    auto ctx = build_context(data);
    if (ctx && options.provider) ctx->assets = options.provider();
    return ctx;
}

std::vector<nlohmann::json> deliveries(const shell::fake::window_probe& window) {
    std::vector<nlohmann::json> out;
    // Scripts that don't parse as event deliveries are skipped.
    for (const auto& script : window.state().scripts)
        if (auto message = shell::ipc::parse_event_script(script)) out.push_back(std::move(*message));
    return out;
}

patched_assets::patched_assets(std::map<std::string, std::vector<std::uint8_t>> patches) {
    for (auto& [k, v] : patches) m_patches.emplace(k, std::move(v));
}

// A patched path wins over the fixture, but entries and page_hashes still describe the unpatched
// table.
std::optional<std::vector<std::uint8_t>> patched_assets::get(std::string_view path) const {
    if (auto it = m_patches.find(path); it != m_patches.end()) return it->second;
    return m_base.get(path);
}

fake_app make_fake_app(fake_app_options options) {
    fake_app out{nullptr, nullptr, {}};
    auto ctx = make_context(options);
    if (!ctx) {
        out.launched = ctx.take_error();
        return out;
    }
    auto platform = std::make_unique<shell::fake::platform>();
    // Taken before the move into build gives the platform away.
    out.fake = platform.get();
    if (options.prepare_platform) options.prepare_platform(*platform);
    shell::builder b = options.program_builder ? make_builder() : make_shell_builder();
    if (options.edit_builder) options.edit_builder(b);
    auto built = std::move(b).build(std::move(*ctx), std::move(platform));
    if (!built) {
        out.fake = nullptr;
        out.launched = built.take_error();
        return out;
    }
    out.app = std::move(*built);
    if (options.launch) out.launched = out.app->launch();
    if (options.launch && options.load_every_page && out.launched)
        for (const auto& w : out.app->windows()) (void)w->load_page();
    return out;
}

} // namespace zorvu::testing
