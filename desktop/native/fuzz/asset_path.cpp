// Asset lookup for the app scheme: the request address taken apart, the
// path percent-decoded and normalised, the fallback chain through the
// embedded front end, and the policy header of pages.
//
// Input: a request address ("app://localhost/...") or a bare path.
//
// Besides the sanitizers: whatever is asked, the answer is an entry of the
// table; a page carries its policy header; anything else is served byte for
// byte as the table holds it.
#include "shell/core/asset_server.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/assets.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern const shell::asset_table_data zorvu_frontend_assets;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz: %s\n%.*s\n", what, int(detail.size()), detail.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const shell::embedded_assets assets(zorvu_frontend_assets);
    static const shell::asset_server server(assets,
                                            {{"default-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}}, true);
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::string_view path = input;
    std::string from_address;
    if (auto address = shell::parse_request_address(input)) {
        shell::query_parameter(address->query, "args");
        from_address = address->path;
        path = from_address;
    }
    shell::content_type_for(shell::percent_decode(path));

    auto served = server.serve(path);
    if (!served) return 0;
    const auto stored_size = assets.served_size(served->path);
    if (!stored_size) fail("an answer that is not an entry of the table", served->path);
    if (shell::is_page(served->path)) {
        if (!served->csp || served->csp->find("default-src 'self'") == std::string::npos)
            fail("a page without its policy header", served->path);
    } else if (served->body.size() != *stored_size || served->body != assets.get(served->path)) {
        fail("an asset served other than stored", served->path);
    }
    return 0;
}
