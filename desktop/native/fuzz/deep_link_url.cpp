// Deep-link addresses: the text the program is started with, read as a URL
// of a custom scheme (trimmed, the scheme in lower case, host and port
// checked, dot segments resolved, each part percent-encoded as it must be).
//
// Input: the text of the start argument.
//
// Besides the sanitizers: an address that is read keeps its scheme, reads
// again to itself (the normal form is a fixed point), and is what the
// plug-in hands the pages when its scheme is the program's.
#include "shell/plugins/deep-link/deep_link_plugin.hpp"
#include "shell/plugins/deep-link/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace deep_link = shell::plugins::deep_link;

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail) {
    std::fprintf(stderr, "fuzz: %s\ninput: %.*s\n%.*s\n", what, int(input.size()), input.data(), int(detail.size()),
                 detail.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto url = deep_link::parse_custom_url(input);
    const auto link = shell::plugins::start_link({"zorvu", input}, {"zorvu"});
    if (!url) {
        if (link) fail("a start link from text that is no URL", input, *link);
        return 0;
    }
    if (!deep_link::is_custom_scheme(url->scheme))
        fail("a URL of a scheme that is not a custom one", input, url->scheme);
    if (url->href.rfind(url->scheme + ":", 0) != 0)
        fail("the normal form does not start with its scheme", input, url->href);
    const auto again = deep_link::parse_custom_url(url->href);
    if (!again) fail("the normal form does not read again", input, url->href);
    if (again->href != url->href) fail("the normal form reads to another one", url->href, again->href);
    if ((url->scheme == "zorvu") != link.has_value() || (link && *link != url->href))
        fail("the start link differs from the address read", input, link.value_or("(none)"));
    return 0;
}
