/*
 * Keeps one application alive across many inputs and carries each call through its message loop
 * until the answer arrives. A harness calls next_input first, because that may replace the
 * application and its windows, and then runs the disk filters on text whose placeholders are
 * already filled in, so the paths compared are the real ones. The folder root lasts as long as the
 * object, while the application and the platform pointer are replaced together by renew. Every
 * broken expectation ends in fail, which does not return.
 */
#include "support.hpp"

#include "lib/context.hpp"
#include "lib/run.hpp"

#include "shell/core/asset_server.hpp"
#include "shell/core/ipc.hpp"

#include <cstdio>
#include <cstdlib>

namespace zorvu::fuzz {

namespace {

// Whether a string anywhere in `v` could name a place outside `root`.
bool names_outside(const nlohmann::json& v, const std::string& root) {
    if (v.is_string()) {
        std::string_view s = v.get_ref<const std::string&>();
        if (s.find("..") != std::string_view::npos) return true;
        if (s.rfind("file:", 0) == 0) {
            s.remove_prefix(5);
            while (s.size() > 1 && s[0] == '/' && s[1] == '/') s.remove_prefix(1);
        }
        return !s.empty() && s[0] == '/' && s.rfind(root, 0) != 0;
    }
    // Keys are checked like values, wrapped as JSON strings so that the branch above handles them.
    if (v.is_object())
        for (const auto& [key, item] : v.items())
            if (names_outside(nlohmann::json(key), root) || names_outside(item, root)) return true;
    if (v.is_array())
        for (const auto& item : v)
            if (names_outside(item, root)) return true;
    // Numbers, booleans, null and the discarded value of a failed parse hold no text to check.
    return false;
}

bool reaches_disk(std::string_view cmd) {
    return cmd.rfind("plugin:fs|", 0) == 0 || cmd.rfind("plugin:store|", 0) == 0;
}

} // namespace

bool safe_message(std::string_view body, const std::string& root) {
    // Parsing without exceptions lets malformed text through as safe: it names no command, and the
    // bridge's handling of it is worth running.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc.contains("cmd") || !doc["cmd"].is_string()) return true;
    return !reaches_disk(doc["cmd"].get<std::string>()) || !names_outside(doc, root);
}

bool safe_request(std::string_view uri, const std::vector<std::uint8_t>& body, const std::string& root) {
    const auto address = shell::parse_request_address(uri);
    if (!address || address->path.rfind(shell::ipc::k_binary_route, 0) != 0) return true;
    // Decoded before the comparison, so "plugin%3Afs%7C" counts as "plugin:fs|".
    const std::string cmd =
        shell::percent_decode(std::string_view(address->path).substr(shell::ipc::k_binary_route.size()));
    if (!reaches_disk(cmd)) return true;
    if (const auto args = shell::query_parameter(address->query, "args");
        args && names_outside(nlohmann::json::parse(*args, nullptr, false), root))
        return false;
    // The body is searched as raw bytes, so even harmless content with two dots in a row skips the
    // input.
    return std::string(body.begin(), body.end()).find("..") == std::string::npos;
}

fake_desktop::fake_desktop(std::function<void(shell::fake::platform&)> prepare) : m_prepare(std::move(prepare)) {
    // mkdtemp writes the chosen name over the X's, so the string must be writable and holds the
    // real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvu-fuzz-desktop-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("cannot create a temporary folder");
    m_root = pattern;
    renew();
}

fake_desktop::~fake_desktop() {
    // The application goes before its folders, so nothing it still does on shutdown meets a
    // missing tree.
    m_app.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
}

void fake_desktop::renew() {
    m_app.reset();
    // The pointer is borrowed from the platform handed to the application, so it must not outlive
    // the reset.
    m_fake = nullptr;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_root, ec))
        std::filesystem::remove_all(entry.path(), ec);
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
    // Taken before the move below, which leaves the unique_ptr empty.
    auto* fake = platform.get();
    auto built = make_builder().build(std::move(*ctx), std::move(platform));
    if (!built) fail("cannot build the application", built.err().message);
    m_app = std::move(*built);
    m_fake = fake;
    if (auto launched = m_app->launch(); !launched) fail("cannot launch the application", launched.err().message);
    // Work queued by the launch finishes here rather than during the first input.
    m_fake->run_pending();
}

void fake_desktop::next_input() {
    ++m_inputs;
    // The constructor has already built one application, so inputs 1 to 1999 share it and input
    // 2000 gets a new one.
    if (m_inputs % inputs_per_run == 0 || m_fake->exit_code() || !m_fake->has_window("main")) renew();
}

bool fake_desktop::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return m_fake->run_until(done, timeout);
}

nlohmann::json fake_desktop::invoke(std::string_view cmd, const nlohmann::json& args) {
    auto main = m_fake->window("main");
    // The key is read from the current window on each call, so it stays right after a renewal.
    const nlohmann::json message = {{"cmd", cmd}, {"args", args}, {"key", main.state().options.bridge_key}};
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

void replace_all(std::string& text, std::string_view from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement containing the placeholder is
    // not expanded again. The placeholder must not be empty, or the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void check_scheme_answer(fake_desktop& desktop, shell::window_host& host, shell::scheme_request request,
                         std::string_view what) {
    // Copied first, because the request is moved into the handler and the address is still needed
    // for messages.
    const std::string uri = request.uri;
    const auto answer = one_answer<shell::scheme_response>(
        desktop, what, uri, [&](auto reply) { host.on_scheme_request(std::move(request), std::move(reply)); });
    if (answer.status < 200 || answer.status > 599) fail(std::string(what) + " answered without an HTTP status", uri);
}

} // namespace zorvu::fuzz
