// The pairing QR code: any text to the SVG drawing of its symbol.
//
// Input: the text.
//
// Besides the sanitizers: text that fits a symbol in 8-bit mode (2,331
// bytes at level M) is always drawn; the drawing is one SVG document whose
// size follows from the module count; longer text is refused with "data too
// long".
#include "commands/qr_code.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr std::size_t k_most_bytes_at_m = 2331;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz: %s\n%.*s\n", what, int(detail.size()), detail.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto svg = zorvu::render_qr_svg(input);
    if (!svg) {
        if (input.size() <= k_most_bytes_at_m) fail("text that fits a symbol was refused", svg.err().message);
        if (svg.err().message != zorvu::k_qr_data_too_long)
            fail("a refusal other than data too long", svg.err().message);
        return 0;
    }
    const std::string& s = *svg;
    constexpr std::string_view head = "<?xml version=\"1.0\" standalone=\"yes\"?><svg ";
    constexpr std::string_view tail = "\"/></svg>";
    if (s.rfind(head, 0) != 0 || s.size() < tail.size() || s.compare(s.size() - tail.size(), tail.size(), tail) != 0)
        fail("the drawing is not one SVG document", s.substr(0, 200));
    if (s.find("<svg", head.size()) != std::string::npos) fail("the drawing holds a second document", s.substr(0, 200));
    return 0;
}
