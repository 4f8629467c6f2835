#pragma once

#include "shell/ground/result.hpp"

#include <string>
#include <string_view>

namespace zorvu {

inline constexpr std::string_view k_qr_data_too_long = "data too long";

// generate_qr_code: the UTF-8 bytes of `data` as a QR Code at error
// correction level M in the smallest version that holds them (segment modes
// chosen by the encoder; the empty text gives an empty version 1 symbol),
// drawn as one line of SVG: a 4-module quiet zone, square modules of
// ceil(200 / (modules + 8)) pixels, "#000000" on "#ffffff". Data that fits
// no version gives "data too long".
shell::result<std::string> render_qr_svg(std::string_view data);

} // namespace zorvu
