// The bridge from a page of the main window to the commands: the message
// text and its checks (key, shape), the permission check, and every
// command's arguments, on the JSON bridge and on the binary routes of the app
// scheme.
//
// Input: a message body as the page's bridge posts it, with "@KEY@" for the
// window's bridge key; or "<METHOD> <address>" on the first line (an
// app-scheme request, "app://localhost/__zorvu_ipc__/<command>?args=..." for
// a binary route) and its body after it. "@HOME@" is the home folder of the
// fake desktop.
//
// Besides the sanitizers: every call gets exactly one answer, within a
// second; a bridge answer is {"ok": true, "value"} or {"ok": false,
// "error": text}; a scheme answer has an HTTP status.
//
// Commands that reach the disk (fs, store) run only with paths inside the
// fake desktop's folders: an input that names another place is skipped, so
// that a fault of a scope check cannot touch this machine.
#include "support.hpp"

#include "shell/core/asset_server.hpp"
#include "shell/core/ipc.hpp"

#include <cstddef>
#include <cstdint>

using namespace zorvu;
using nlohmann::json;

namespace {

void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// One answer, kept beyond the input in case a late second one comes.
template <class T>
struct answers {
    std::optional<T> first;
    int count = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::fake_desktop desktop;
    desktop.next_input();
    auto main = desktop.fake().window("main");
    const std::string root = desktop.root().string();
    std::string input(reinterpret_cast<const char*>(data), size);
    replace_all(input, "@KEY@", main.state().options.bridge_key);
    replace_all(input, "@HOME@", desktop.home().string());

    const auto line_end = input.find('\n');
    const std::string_view first = std::string_view(input).substr(0, line_end);
    const auto space = first.find(' ');
    const bool scheme = space != std::string_view::npos && space > 0 && space <= 7 &&
                        first.substr(0, space).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos;

    auto* host = main.state().host;
    if (!host) fuzz::fail("the main window has no host");
    if (scheme) {
        shell::scheme_request request;
        request.method = std::string(first.substr(0, space));
        request.uri = std::string(first.substr(space + 1));
        std::vector<std::uint8_t> body;
        if (line_end != std::string::npos) body.assign(input.begin() + line_end + 1, input.end());
        if (!fuzz::safe_request(request.uri, body, root)) return -1;
        if (line_end != std::string::npos) request.body = std::move(body);
        auto got = std::make_shared<answers<shell::scheme_response>>();
        host->on_scheme_request(std::move(request), [got](shell::scheme_response r) {
            if (!got->count++) got->first = std::move(r);
        });
        if (!desktop.run_until([&] { return got->count > 0; }, std::chrono::seconds(1)))
            fuzz::fail("an app-scheme request was never answered", first);
        desktop.fake().run_pending();
        if (got->count != 1) fuzz::fail("an app-scheme request was answered more than once", first);
        if (got->first->status < 200 || got->first->status > 599)
            fuzz::fail("an app-scheme answer without an HTTP status", first);
        return 0;
    }

    if (!fuzz::safe_message(input, root)) return -1;
    auto got = std::make_shared<answers<std::string>>();
    host->on_page_message({input, main.state().page_url}, [got](std::string text) {
        if (!got->count++) got->first = std::move(text);
    });
    if (!desktop.run_until([&] { return got->count > 0; }, std::chrono::seconds(1)))
        fuzz::fail("a bridge message was never answered", input);
    desktop.fake().run_pending();
    if (got->count != 1) fuzz::fail("a bridge message was answered more than once", input);
    const std::string& reply = *got->first;
    const auto doc = json::parse(reply, nullptr, false);
    const bool well_formed = doc.is_object() && doc.contains("ok") && doc["ok"].is_boolean() &&
                             (doc["ok"] == true ? doc.contains("value") : doc.contains("error") && doc["error"].is_string());
    if (!well_formed) fuzz::fail("a bridge answer of another shape", reply);
    return 0;
}
