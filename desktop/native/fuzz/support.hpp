#pragma once

// What the desktop's harnesses share: the program's application, built as
// the program builds it (its plug-ins, route_command, setup_app, the built-in
// configuration and front end) on the fake platform, over a throwaway folder
// tree that stands in for the user's folders.
#include "shell/core/app.hpp"
#include "shell/platform/fake/fake_platform.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvu::fuzz {

class fake_desktop {
public:
    // `prepare` runs on every new platform before the application is built.
    explicit fake_desktop(std::function<void(shell::fake::platform&)> prepare = {});
    ~fake_desktop();
    fake_desktop(const fake_desktop&) = delete;
    fake_desktop& operator=(const fake_desktop&) = delete;

    // Counts one input; every `inputs_per_run` inputs, and whenever the main
    // window is gone or the program asked to exit, the application is made
    // anew over an emptied folder tree, so that what the fakes record and
    // what commands write stay small.
    void next_input();

    shell::app& app() { return *m_app; }
    shell::fake::platform& fake() { return *m_fake; }
    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path home() const { return m_root / "home"; }
    // The application data folder (the store's files).
    std::filesystem::path app_data() const { return home() / ".local/share/dev.zorvu.desktop"; }

    // Runs the loop until `done()`; false when `timeout` passed first.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // Answers one bridge call from the main window, or stops the process
    // when none comes within a second: every call gets exactly one answer.
    nlohmann::json invoke(std::string_view cmd, const nlohmann::json& args);

private:
    void renew();

    std::filesystem::path m_root;
    std::function<void(shell::fake::platform&)> m_prepare;
    std::unique_ptr<shell::app> m_app;
    shell::fake::platform* m_fake = nullptr;
    std::size_t m_inputs = 0;
    static constexpr std::size_t inputs_per_run = 2000;
};

// Whether a command that reaches the disk stays inside `root` (the fake
// desktop's tree): a bridge message's text, or an app-scheme request's
// address and body. Inputs that are not safe are skipped, so that a fault
// of a scope check cannot touch this machine.
bool safe_message(std::string_view body, const std::string& root);
bool safe_request(std::string_view uri, const std::vector<std::uint8_t>& body, const std::string& root);

// Stops the process (a finding for the fuzzer) with a message.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

// Every `from` in `text` replaced with `to` (an input's placeholders).
void replace_all(std::string& text, std::string_view from, const std::string& to);

// The one answer of a call that `call` makes with the callback it is given:
// the loop runs until it comes, then on until nothing is pending, and the
// process stops when none came within a second or a second one came.
// `what` names the call in the message ("a bridge message"), `detail` is
// printed with it.
template <class T, class Call>
T one_answer(fake_desktop& desktop, std::string_view what, std::string_view detail, Call&& call) {
    struct answers {
        std::optional<T> first;
        int count = 0;
    };
    // Kept beyond this input in case a late second answer comes.
    auto got = std::make_shared<answers>();
    call([got](T answer) {
        if (!got->count++) got->first = std::move(answer);
    });
    if (!desktop.run_until([&] { return got->count > 0; }, std::chrono::seconds(1)))
        fail(std::string(what) + " was never answered", detail);
    desktop.fake().run_pending();
    if (got->count != 1) fail(std::string(what) + " was answered more than once", detail);
    return std::move(*got->first);
}

// The one answer of an app-scheme request to `host` (as `one_answer`),
// which has an HTTP status or the process stops.
void check_scheme_answer(fake_desktop& desktop, shell::window_host& host, shell::scheme_request request,
                         std::string_view what);

} // namespace zorvu::fuzz
