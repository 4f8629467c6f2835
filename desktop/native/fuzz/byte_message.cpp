// A message of the byte channel (shell/platform/gtk/byte_channel.hpp) as
// the program receives it from the web process: GLib's reading of the
// serialized parameters, their reading as the request the app scheme would
// have been given (byte_request.hpp), and that request through the shell's
// gate and the command it names, from the main window.
//
// Input: a GVariant type string on the first line, then data in GVariant's
// serialized form of that type (how a message's parameters cross between
// the processes), read as untrusted. In what the request carries, "@KEY@"
// stands for the main window's bridge key (as the whole key) and "@HOME@"
// for the fake desktop's home folder (in the address). A request that
// takes a body gets one of a byte.
//
// Besides the sanitizers: a request read from the parameters is an address
// of the binary routes under the app's origin, with the key as its only
// header; it gets exactly one answer, within a second, with an HTTP status.
// Commands that reach the disk run only with paths inside the fake desktop.
#include "support.hpp"

#include "shell/core/ipc.hpp"
#include "shell/platform/gtk/byte_request.hpp"

#include <glib.h>

#include <cstddef>
#include <cstdint>

using namespace zorvu;

namespace {

// The parameters of the input, or null when its type line is not the type
// of a value.
GVariant* parameters_of(std::string_view input) {
    const auto line_end = input.find('\n');
    if (line_end == std::string_view::npos) return nullptr;
    const std::string type(input.substr(0, line_end));
    // A value has a definite type ("r", "*", "?" stand for many).
    if (!g_variant_type_string_is_valid(type.c_str()) || !g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str())))
        return nullptr;
    const std::string_view data = input.substr(line_end + 1);
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GVariant* v = g_variant_new_from_bytes(G_VARIANT_TYPE(type.c_str()), bytes, FALSE);
    g_bytes_unref(bytes);
    return g_variant_ref_sink(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::fake_desktop desktop;
    desktop.next_input();
    GVariant* params = parameters_of(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!params) return -1;
    const std::string origin = shell::gtk::app_origin(desktop.app().scheme());
    auto read = shell::gtk::read_byte_request(params, origin);
    g_variant_unref(params);
    if (!read) {
        if (read.err().code != "malformed" && read.err().code != "not_found")
            fuzz::fail("a refusal of another kind", read.err().code);
        return 0;
    }
    shell::scheme_request request = std::move(read->request);
    const std::string prefix = origin + std::string(shell::ipc::k_binary_route);
    if (request.uri.rfind(prefix, 0) != 0) fuzz::fail("a request outside the binary routes", request.uri);
    if (request.headers.size() > 1 ||
        (request.headers.size() == 1 && request.headers[0].first != shell::ipc::k_key_header))
        fuzz::fail("a request with a header besides the key", request.uri);

    auto main = desktop.fake().window("main");
    for (auto& [name, value] : request.headers)
        if (value == "@KEY@") value = main.state().options.bridge_key;
    fuzz::replace_all(request.uri, "@HOME@", desktop.home().string());
    const std::vector<std::uint8_t> body{'x'};
    if (!fuzz::safe_request(request.uri, body, desktop.root().string())) return -1;
    if (read->takes_body()) request.body = body;

    auto* host = main.state().host;
    if (!host) fuzz::fail("the main window has no host");
    fuzz::check_scheme_answer(desktop, *host, std::move(request), "a byte channel request");
    return 0;
}
