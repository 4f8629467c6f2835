#include "commands/qr_code.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zorvu {

namespace {

struct qrcode_free {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
struct qrinput_free {
    void operator()(QRinput* input) const { QRinput_free(input); }
};
using qrcode_ptr = std::unique_ptr<QRcode, qrcode_free>;

constexpr int k_quiet_zone = 4;
// No symbol at level M holds more characters than this (decimal digits in
// numeric mode, version 40): longer data is refused before encoding.
constexpr std::size_t k_most_characters = 5596;
constexpr int k_min_side = 200;

qrcode_ptr encode(std::string_view data) {
    if (data.empty()) {
        // The encoder's string entry points refuse an empty text; an input
        // without segments is the symbol that holds no data.
        std::unique_ptr<QRinput, qrinput_free> input(QRinput_new2(0, QR_ECLEVEL_M));
        return qrcode_ptr(input ? QRcode_encodeInput(input.get()) : nullptr);
    }
    if (data.find('\0') != std::string_view::npos) {
        // The mode-choosing entry point reads up to a NUL: such data goes
        // in as one 8-bit segment.
        return qrcode_ptr(QRcode_encodeData(static_cast<int>(data.size()),
                                            reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M));
    }
    // Version 0: the smallest that holds the data. QR_MODE_8 with case
    // sensitivity: numeric, alphanumeric and 8-bit segments, no Kanji.
    const std::string text(data);
    return qrcode_ptr(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
}

std::string svg_of(const QRcode& code) {
    const int modules = code.width;
    const int span = modules + 2 * k_quiet_zone;
    const int unit = (span + k_min_side - 1) / span;
    const std::string side = std::to_string(span * unit);
    const std::string u = std::to_string(unit);

    std::string out;
    out.reserve(static_cast<std::size_t>(modules) * modules * 6 + 400);
    out += "<?xml version=\"1.0\" standalone=\"yes\"?>";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + side + "\" height=\"" + side +
           "\" viewBox=\"0 0 " + side + " " + side + "\" shape-rendering=\"crispEdges\">";
    out += "<rect x=\"0\" y=\"0\" width=\"" + side + "\" height=\"" + side + "\" fill=\"#ffffff\"/>";
    out += "<path fill=\"#000000\" d=\"";
    // Each run of dark modules in a row is one rectangle of u x u squares.
    for (int row = 0; row < modules; ++row) {
        const unsigned char* line = code.data + static_cast<std::ptrdiff_t>(row) * modules;
        for (int col = 0; col < modules;) {
            if (!(line[col] & 1)) {
                ++col;
                continue;
            }
            int end = col;
            while (end < modules && (line[end] & 1)) ++end;
            const std::string run = std::to_string((end - col) * unit);
            out += "M" + std::to_string((col + k_quiet_zone) * unit) + " " +
                   std::to_string((row + k_quiet_zone) * unit) + "h" + run + "v" + u + "h-" + run + "z";
            col = end;
        }
    }
    out += "\"/></svg>";
    return out;
}

} // namespace

shell::result<std::string> render_qr_svg(std::string_view data) {
    if (data.size() > k_most_characters) return shell::make_error("qr", std::string(k_qr_data_too_long));
    errno = 0;
    const qrcode_ptr code = encode(data);
    if (!code) {
        const int code_errno = errno;
        if (code_errno == ERANGE) return shell::make_error("qr", std::string(k_qr_data_too_long));
        return shell::make_error("qr", code_errno ? std::strerror(code_errno) : "the QR code could not be made");
    }
    return svg_of(*code);
}

} // namespace zorvu
