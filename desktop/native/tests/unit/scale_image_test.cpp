// The shrinking behind the installed icons (tools/icons): area averaging in
// linear light with premultiplied alpha.
#include "tools/scale_image.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using zorvu::tools::rgba_image;
using zorvu::tools::scale_down;
using pixel = std::array<int, 4>;

rgba_image image_of(std::uint32_t width, std::uint32_t height, const std::vector<pixel>& pixels) {
    rgba_image out{width, height, {}};
    for (const auto& p : pixels)
        for (int c : p) out.pixels.push_back(static_cast<std::uint8_t>(c));
    return out;
}

rgba_image filled(std::uint32_t size, pixel p) { return image_of(size, size, std::vector<pixel>(size * size, p)); }

pixel at(const rgba_image& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * image.width + x) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

struct shrink_case {
    const char* name;
    rgba_image source;
    pixel expected; // of the 1 x 1 result
};

class shrink_to_one : public ::testing::TestWithParam<shrink_case> {};

TEST_P(shrink_to_one, averages_what_the_eye_sees) {
    const auto& c = GetParam();
    EXPECT_EQ(at(scale_down(c.source, 1, 1), 0, 0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, shrink_to_one,
    ::testing::Values(
        // Half covered: white at half alpha, not a grey edge.
        shrink_case{
            "edge_against_transparency", image_of(2, 1, {{255, 255, 255, 255}, {0, 0, 0, 0}}), {255, 255, 255, 128}},
        // Black and white as fine as pixels: the mean of the light, not of the numbers.
        shrink_case{"fine_pattern",
                    image_of(2, 2, {{0, 0, 0, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}),
                    {188, 188, 188, 255}},
        shrink_case{"all_transparent", filled(3, {10, 20, 30, 0}), {0, 0, 0, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(scale_down, an_even_colour_stays_even_at_every_icon_size) {
    const pixel colour{0, 212, 255, 255};
    const rgba_image logo = filled(512, colour);
    for (std::uint32_t size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
        const rgba_image icon = scale_down(logo, size, size);
        ASSERT_EQ(icon.width, size);
        ASSERT_EQ(icon.pixels.size(), std::size_t{size} * size * 4);
        // Partly covered pixels at the cell borders (512 / 22 is not whole)
        // add up to a full pixel: nothing lighter, darker or see-through.
        for (std::uint32_t y = 0; y < size; y += 1)
            for (std::uint32_t x = 0; x < size; x += 1)
                ASSERT_EQ(at(icon, x, y), colour) << size << ": " << x << "," << y;
    }
}

TEST(scale_down, keeps_each_half_on_its_side) {
    // Left half red, right half blue, 6 -> 3 (two source pixels a target).
    std::vector<pixel> pixels;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) pixels.push_back(x < 3 ? pixel{255, 0, 0, 255} : pixel{0, 0, 255, 255});
    const rgba_image shrunk = scale_down(image_of(6, 6, pixels), 3, 3);
    EXPECT_EQ(at(shrunk, 0, 1), (pixel{255, 0, 0, 255}));
    EXPECT_EQ(at(shrunk, 2, 1), (pixel{0, 0, 255, 255}));
    const pixel middle = at(shrunk, 1, 1); // half red, half blue
    EXPECT_EQ(middle[3], 255);
    EXPECT_EQ(middle[0], middle[2]);
    EXPECT_EQ(middle[1], 0);
}

TEST(scale_down, refuses_to_grow_or_a_short_buffer) {
    EXPECT_THROW(scale_down(filled(4, {0, 0, 0, 255}), 8, 8), std::invalid_argument);
    EXPECT_THROW(scale_down(filled(4, {0, 0, 0, 255}), 0, 0), std::invalid_argument);
    rgba_image short_buffer = filled(4, {0, 0, 0, 255});
    short_buffer.pixels.pop_back();
    EXPECT_THROW(scale_down(short_buffer, 2, 2), std::invalid_argument);
}

} // namespace
