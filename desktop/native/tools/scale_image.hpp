#pragma once

// Shrinking an 8-bit RGBA image (rows top first, straight alpha) by area
// averaging: each target pixel is the mean of the source area under it,
// partly covered pixels by their share. The mean is taken in linear light
// with premultiplied alpha, so a fine pattern keeps its brightness and an
// edge against transparency keeps its colour (no dark fringe).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace zorvu::tools {

struct rgba_image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels; // width * height * 4
};

namespace detail {

inline double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
inline double linear_to_srgb(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

struct tap {
    std::uint32_t source;
    double weight;
};

// For each of `to` target cells, the source cells of a line of `from` it
// covers, each weighted by the share of the target cell it fills.
inline std::vector<std::vector<tap>> taps(std::uint32_t from, std::uint32_t to) {
    std::vector<std::vector<tap>> out(to);
    const double step = static_cast<double>(from) / to;
    for (std::uint32_t t = 0; t < to; ++t) {
        const double begin = t * step;
        const double end = (t + 1) * step;
        for (auto s = static_cast<std::uint32_t>(begin); s < from && s < end; ++s) {
            const double covered = std::min<double>(s + 1, end) - std::max<double>(s, begin);
            if (covered > 0) out[t].push_back({s, covered / step});
        }
    }
    return out;
}

} // namespace detail

// `source` shrunk (or kept) to width x height; growing is refused.
inline rgba_image scale_down(const rgba_image& source, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > source.width || height > source.height)
        throw std::invalid_argument("scale_down: the target must be no larger than the source and not empty");
    if (source.pixels.size() != std::size_t{source.width} * source.height * 4)
        throw std::invalid_argument("scale_down: the pixels do not fill the image");
    if (width == source.width && height == source.height) return source;

    // Premultiplied, linear: r, g, b, a per pixel.
    std::vector<double> linear(source.pixels.size());
    for (std::size_t i = 0; i < source.pixels.size(); i += 4) {
        const double a = source.pixels[i + 3] / 255.0;
        for (int c = 0; c < 3; ++c) linear[i + c] = detail::srgb_to_linear(source.pixels[i + c] / 255.0) * a;
        linear[i + 3] = a;
    }
    // Across the rows, then down the columns.
    const auto across = detail::taps(source.width, width);
    std::vector<double> rows(std::size_t{width} * source.height * 4, 0.0);
    for (std::uint32_t y = 0; y < source.height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (const auto& t : across[x])
                for (int c = 0; c < 4; ++c)
                    rows[(std::size_t{y} * width + x) * 4 + c] +=
                        linear[(std::size_t{y} * source.width + t.source) * 4 + c] * t.weight;
    const auto down = detail::taps(source.height, height);
    rgba_image out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            double px[4] = {0, 0, 0, 0};
            for (const auto& t : down[y])
                for (int c = 0; c < 4; ++c) px[c] += rows[(std::size_t{t.source} * width + x) * 4 + c] * t.weight;
            const std::size_t at = (std::size_t{y} * width + x) * 4;
            const double a = std::clamp(px[3], 0.0, 1.0);
            for (int c = 0; c < 3; ++c) {
                const double straight = a > 0 ? std::clamp(px[c] / a, 0.0, 1.0) : 0.0;
                out.pixels[at + c] = static_cast<std::uint8_t>(std::lround(detail::linear_to_srgb(straight) * 255.0));
            }
            out.pixels[at + 3] = static_cast<std::uint8_t>(std::lround(a * 255.0));
        }
    return out;
}

} // namespace zorvu::tools
