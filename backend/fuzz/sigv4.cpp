// The object store's Signature Version 4 check (storage/signature.hpp): the
// Authorization header, the signed header list, the date, the canonical
// request, and the refusal each failure gets.
//
// Input: the method, the raw path and the raw query on the first three
// lines, then one header a line ("name: value"). Placeholders (support.hpp)
// give the access key id and a current date; "Signature=@SIGNATURE@" is
// replaced by the valid signature of the request as sent.
//
// Besides the sanitizers: the answer checks of support.hpp on a refusal, and
// a request that passes fails again once one character of its signature
// changes.
#include "support.hpp"

#include "crypto/sigv4.hpp"
#include "storage/signature.hpp"

#include <cstddef>
#include <cstdint>

using namespace zorvu;

namespace {

constexpr std::size_t k_most_headers = 32;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::server_state state;
    const std::string input = state.substitute(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto lines = fuzz::split(input, "\n");
    if (lines.size() < 3) return -1;

    // The pieces on their own, as the route takes them apart.
    crypto::sigv4_canonical_uri(lines[1]);
    crypto::sigv4_canonical_query(lines[2]);
    crypto::sigv4_uri_encode(lines[1], true);

    api_request req;
    req.method = bhttp::string_to_verb(lines[0]);
    if (req.method == bhttp::verb::unknown) req.method = bhttp::verb::get;
    req.target = std::string(lines[1]) + (lines[2].empty() ? "" : "?" + std::string(lines[2]));
    req.path = std::string(http_util::path_of(req.target));
    for (std::size_t i = 3; i < lines.size() && i < 3 + k_most_headers; ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        auto value = lines[i].substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers.insert(lines[i].substr(0, colon), value);
    }
    state.sign(req);

    if (auto refusal = storage::check_signature(req, state.ctx())) {
        fuzz::check_answer(state, input, req, *refusal);
        return 0;
    }

    // A passing request fails once any character of its signature changes.
    auto sreq = storage::sigv4_request_of(req);
    for (auto& [name, value] : sreq.headers) {
        if (name != "authorization") continue;
        const auto at = value.rfind("Signature=");
        if (at == std::string::npos || at + 10 >= value.size()) continue;
        char& c = value[at + 10];
        c = c == '0' ? '1' : '0';
    }
    const auto changed =
        crypto::verify_sigv4(sreq, storage::signing_credentials(state.ctx()), state.ctx().clock.now_s());
    if (changed.error != crypto::sigv4_error::signature_mismatch) fuzz::fail("a changed signature still passes", input);
    return 0;
}
