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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::fake_desktop desktop;
    desktop.next_input();
    auto main = desktop.fake().window("main");
    const std::string root = desktop.root().string();
    std::string input(reinterpret_cast<const char*>(data), size);
    fuzz::replace_all(input, "@KEY@", main.state().options.bridge_key);
    fuzz::replace_all(input, "@HOME@", desktop.home().string());

    const auto line_end = input.find('\n');
    const std::string_view first = std::string_view(input).substr(0, line_end);
    const auto space = first.find(' ');
    const bool scheme =
        space != std::string_view::npos && space > 0 && space <= 7 &&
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
        fuzz::check_scheme_answer(desktop, *host, std::move(request), "an app-scheme request");
        return 0;
    }

    if (!fuzz::safe_message(input, root)) return -1;
    const std::string reply = fuzz::one_answer<std::string>(desktop, "a bridge message", input, [&](auto sink) {
        host->on_page_message({input, main.state().page_url}, std::move(sink));
    });
    const auto doc = json::parse(reply, nullptr, false);
    const bool well_formed =
        doc.is_object() && doc.contains("ok") && doc["ok"].is_boolean() &&
        (doc["ok"] == true ? doc.contains("value") : doc.contains("error") && doc["error"].is_string());
    if (!well_formed) fuzz::fail("a bridge answer of another shape", reply);
    return 0;
}
