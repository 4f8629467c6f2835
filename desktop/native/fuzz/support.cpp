#include "support.hpp"

#include "lib/context.hpp"
#include "lib/run.hpp"

#include <cstdio>
#include <cstdlib>

namespace zorvu::fuzz {

fake_desktop::fake_desktop(std::function<void(shell::fake::platform&)> prepare) : m_prepare(std::move(prepare)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvu-fuzz-desktop-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("cannot create a temporary folder");
    m_root = pattern;
    renew();
}

fake_desktop::~fake_desktop() {
    m_app.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
}

void fake_desktop::renew() {
    m_app.reset();
    m_fake = nullptr;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_root, ec)) std::filesystem::remove_all(entry.path(), ec);
    for (const char* dir : {"home/Downloads", "home/Desktop", "home/Documents", "home/Pictures", "home/.config",
                            "home/.local/share", "home/.cache", "tmp"})
        std::filesystem::create_directories(m_root / dir);

    auto ctx = build_context(built_in_data());
    if (!ctx) fail("cannot build the application context", ctx.err().message);
    auto platform = std::make_unique<shell::fake::platform>();
    const std::string h = home().string();
    platform->set_folders({h, h + "/Downloads", h + "/Desktop", h + "/Documents", h + "/Pictures",
                           (m_root / "tmp").string(), h + "/.config", h + "/.local/share", h + "/.cache"});
    if (m_prepare) m_prepare(*platform);
    auto* fake = platform.get();
    auto built = make_builder().build(std::move(*ctx), std::move(platform));
    if (!built) fail("cannot build the application", built.err().message);
    m_app = std::move(*built);
    m_fake = fake;
    if (auto launched = m_app->launch(); !launched) fail("cannot launch the application", launched.err().message);
    m_fake->run_pending();
}

void fake_desktop::next_input() {
    ++m_inputs;
    if (m_inputs % inputs_per_run == 0 || m_fake->exit_code() || !m_fake->has_window("main")) renew();
}

bool fake_desktop::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return m_fake->run_until(done, timeout);
}

nlohmann::json fake_desktop::invoke(std::string_view cmd, const nlohmann::json& args) {
    auto main = m_fake->window("main");
    const nlohmann::json message = {{"cmd", cmd}, {"args", args}, {"key", main.state().spec.bridge_key}};
    auto reply = main.post(message.dump());
    if (!run_until([&] { return reply->answered(); }, std::chrono::seconds(1)))
        fail("a call was never answered", message.dump());
    return nlohmann::json::parse(*reply->json);
}

void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "fuzz: %.*s\n", int(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "%.*s\n", int(detail.size()), detail.data());
    std::abort();
}

} // namespace zorvu::fuzz
