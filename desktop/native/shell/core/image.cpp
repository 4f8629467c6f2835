/*
 * Decodes a PNG held in memory with libpng's simplified API: the header is read first, then the
 * pixels go into a buffer sized from it.
 */
#include "shell/core/image.hpp"

#include <png.h>

namespace shell {

result<rgba_image> decode_png(std::span<const std::uint8_t> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return make_error("image", std::string("not a PNG image: ") + image.message);
    // Must be set before PNG_IMAGE_SIZE, which depends on it: at 4 bytes a pixel, 16x16 needs
    // 1024.
    image.format = PNG_FORMAT_RGBA;
    rgba_image out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return make_error("image", std::string("cannot decode PNG image: ") + image.message);
    }
    return out;
}

} // namespace shell
