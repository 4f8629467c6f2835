// Build-time generator of the installed application icons: the one logo
// file, shrunk to each size of the icon theme's layout.
//
//   icons --in LOGO.png --name NAME --out DIR --sizes 16,32,...
//       writes DIR/hicolor/<N>x<N>/apps/NAME.png for every size N; the
//       logo must be square and at least as large as the largest size.
#include "tools/scale_image.hpp"

#include <png.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using zorvu::tools::rgba_image;

// Decodes in two libpng steps: the begin call reads the header and fills in width and height, the
// finish call writes the pixels. The result holds four bytes per pixel.
rgba_image read_png(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
        throw std::runtime_error("not a PNG: " + path.string());
    // Must be set between the two calls: PNG_IMAGE_SIZE depends on it, and the finish call
    // converts any colour type to it. A 32x32 logo gives 32 * 32 * 4 = 4096 bytes.
    image.format = PNG_FORMAT_RGBA;
    rgba_image out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
        throw std::runtime_error("cannot decode " + path.string() + ": " + image.message);
    return out;
}

// Encodes wholly in memory, then goes through a temporary file and a rename, so a failed encode or
// write leaves an existing icon at `path` untouched.
void write_png(const fs::path& path, const rgba_image& picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer this call only computes the encoded size; the second call below fills a
    // buffer of that size.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.pixels.data(), 0, nullptr))
        throw std::runtime_error("cannot encode " + path.string() + ": " + image.message);
    std::vector<std::uint8_t> bytes(size);
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, picture.pixels.data(), 0, nullptr))
        throw std::runtime_error("cannot encode " + path.string() + ": " + image.message);
    fs::create_directories(path.parent_path());
    const fs::path tmp = path.string() + ".tmp";
    {
        // The inner block closes the stream, so its data is flushed before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

// Keeps order and duplicates: "16,32" gives {16, 32}. An empty item, as in "16,,32", makes stoul
// throw.
std::vector<std::uint32_t> parse_sizes(const std::string& text) {
    std::vector<std::uint32_t> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        std::size_t used = 0;
        const unsigned long n = std::stoul(item, &used);
        // stoul stops at the first character that is not a digit, so "32px" uses 2 of 4 characters
        // and is refused here.
        if (used != item.size() || n == 0) throw std::runtime_error("not a size: " + item);
        out.push_back(static_cast<std::uint32_t>(n));
    }
    if (out.empty()) throw std::runtime_error("no sizes");
    return out;
}

} // namespace

int main(int argc, char** argv) {
    try {
        std::map<std::string, std::string> opts;
        for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
        auto need = [&](const char* name) {
            auto it = opts.find(name);
            if (it == opts.end()) throw std::runtime_error(std::string("missing ") + name);
            return it->second;
        };
        const rgba_image logo = read_png(need("--in"));
        if (logo.width != logo.height) throw std::runtime_error("the logo is not square");
        const std::string name = need("--name");
        const fs::path out = need("--out");
        // Sizes are checked as they come: with a 256 px logo, "128,512" writes the 128 px icon
        // before failing on 512.
        for (const std::uint32_t size : parse_sizes(need("--sizes"))) {
            if (size > logo.width)
                throw std::runtime_error("the logo (" + std::to_string(logo.width) + " px) is smaller than " +
                                         std::to_string(size) + " px");
            const std::string folder = std::to_string(size) + "x" + std::to_string(size);
            // Each size is scaled from the full logo, not from the previous result, so the order
            // of sizes does not affect the pictures.
            write_png(out / "hicolor" / folder / "apps" / (name + ".png"), zorvu::tools::scale_down(logo, size, size));
        }
    } catch (const std::exception& e) {
        std::cerr << "icons: " << e.what() << '\n';
        // The non-zero status lets the calling build step see the failure.
        return 1;
    }
    return 0;
}
