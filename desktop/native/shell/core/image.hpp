#pragma once

#include "shell/ground/result.hpp"
#include "shell/platform/types.hpp"

#include <cstdint>
#include <span>

namespace shell {

// Decodes a PNG into 8-bit RGBA rows, top row first.
result<rgba_image> decode_png(std::span<const std::uint8_t> png);

} // namespace shell
