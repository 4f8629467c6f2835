// Build-time generator of embedded data, written as C++ sources.
//
//   embed assets --root DIR --symbol NAME --out FILE
//       every file below DIR as a brotli stream (22-bit window) keyed by its
//       URL path, a perfect-hash index over the keys, SHA-256 hashes of the
//       served bytes of every script, and the list of pages (.html).
//   embed bytes --in FILE --symbol NAME --out FILE
//       the file's bytes as a constant array (plus NAME_size).
//   embed rgba --in FILE.png --symbol NAME --out FILE
//       the PNG decoded to 8-bit RGBA rows, top row first (plus NAME_width,
//       NAME_height).
//
// The output is rewritten only when its text changes, so an unchanged input
// does not rebuild what depends on it.
#include "generated_file.hpp"
#include "shell/ground/perfect_hash.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using zorvu::tools::write_if_changed;

using bytes = std::vector<std::uint8_t>;

bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return bytes(std::istreambuf_iterator<char>(in), {});
}

bytes brotli_compress(const bytes& input) {
    BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) throw std::runtime_error("brotli: out of memory");
    BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 22);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
    bytes out;
    std::size_t available_in = input.size();
    const std::uint8_t* next_in = input.data();
    std::uint8_t buffer[65536];
    for (;;) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        if (!BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out,
                                         &next_out, nullptr)) {
            BrotliEncoderDestroyInstance(state);
            throw std::runtime_error("brotli: compression failed");
        }
        out.insert(out.end(), buffer, next_out);
        if (BrotliEncoderIsFinished(state)) break;
    }
    BrotliEncoderDestroyInstance(state);
    return out;
}

std::string sha256_source(const bytes& input) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr))
        throw std::runtime_error("sha256 failed");
    unsigned char b64[64] = {};
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(size));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
            c == '-' || c == '_' || c == '\'' || c == '+' || c == '=' || c == ' ') {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        }
    }
    return out + "\"";
}

void byte_array(std::ostringstream& out, const std::string& name, const bytes& data) {
    out << "alignas(16) const std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i % 24 == 0) out << "\n   ";
        out << ' ' << static_cast<unsigned>(data[i]) << ',';
    }
    if (data.empty()) out << " 0";
    out << "\n};\n";
}

struct phf_result {
    std::vector<std::uint32_t> displacements; // two per bucket
    std::vector<std::uint32_t> slots;
};

std::optional<phf_result> build_phf(const std::vector<std::string>& keys, std::uint64_t seed) {
    const auto n = static_cast<std::uint32_t>(keys.size());
    const std::uint32_t buckets = std::max<std::uint32_t>(1, (n + 3) / 4);
    phf_result out;
    out.displacements.assign(buckets * 2, 0);
    out.slots.assign(n, 0);
    if (n == 0) return out;

    std::vector<shell::perfect_hash::hashes> h(n);
    std::vector<std::vector<std::uint32_t>> members(buckets);
    for (std::uint32_t i = 0; i < n; ++i) {
        h[i] = shell::perfect_hash::hash(keys[i], seed);
        members[h[i].bucket % buckets].push_back(i);
    }
    std::vector<std::uint32_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return members[a].size() > members[b].size(); });
    std::vector<bool> used(n, false);
    for (std::uint32_t b : order) {
        if (members[b].empty()) continue;
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                std::vector<std::uint32_t> taken;
                bool fits = true;
                for (std::uint32_t k : members[b]) {
                    const std::uint32_t s = shell::perfect_hash::slot(h[k], d1, d2, n);
                    if (used[s] || std::find(taken.begin(), taken.end(), s) != taken.end()) {
                        fits = false;
                        break;
                    }
                    taken.push_back(s);
                }
                if (!fits) continue;
                for (std::size_t j = 0; j < taken.size(); ++j) {
                    used[taken[j]] = true;
                    out.slots[taken[j]] = members[b][j];
                }
                out.displacements[b * 2] = d1;
                out.displacements[b * 2 + 1] = d2;
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    return out;
}

void u32_array(std::ostringstream& out, const std::string& name, const std::vector<std::uint32_t>& v) {
    out << "const std::uint32_t " << name << "[] = {";
    for (std::size_t i = 0; i < v.size(); ++i) out << (i % 12 == 0 ? "\n   " : "") << ' ' << v[i] << ',';
    if (v.empty()) out << " 0";
    out << "\n};\n";
}

bool is_script(const std::string& path) {
    auto ends = [&](std::string_view s) {
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    };
    return ends(".js") || ends(".mjs");
}

bool is_page(const std::string& path) { return path.size() >= 5 && path.compare(path.size() - 5, 5, ".html") == 0; }

std::string header(const char* mode) {
    return std::string("// Generated by tools/embed (") + mode + "). Do not edit.\n";
}

void run_assets(const fs::path& root, const std::string& symbol, const fs::path& out_path) {
    if (!fs::is_directory(root)) throw std::runtime_error("not a folder: " + root.string());
    std::map<std::string, fs::path> files; // sorted by URL path, byte order
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        files["/" + fs::relative(item.path(), root).generic_string()] = item.path();
    }
    std::vector<std::string> keys;
    std::vector<std::string> pages;
    for (const auto& [key, _] : files) {
        keys.push_back(key);
        if (is_page(key)) pages.push_back(key);
    }

    std::uint64_t seed = 0;
    std::optional<phf_result> index, page_index;
    for (;; ++seed) {
        index = build_phf(keys, seed);
        if (!index) continue;
        page_index = build_phf(pages, seed);
        if (page_index) break;
    }

    std::ostringstream out;
    out << header("assets") << "#include \"shell/core/asset_table.hpp\"\n\n#include <cstdint>\n\n"
        << "namespace {\n\n";
    std::ostringstream entries, hashes;
    std::size_t i = 0;
    for (const auto& [key, path] : files) {
        const bytes served = read_file(path);
        const bytes stream = brotli_compress(served);
        byte_array(out, "stream_" + std::to_string(i), stream);
        entries << "    {" << c_string(key) << ", " << key.size() << ", stream_" << i << ", " << stream.size() << ", "
                << served.size() << "},\n";
        if (is_script(key))
            hashes << "    {shell::csp_hash_kind::script, " << c_string(sha256_source(served)) << "},\n";
        ++i;
    }
    out << "\nconst shell::asset_entry_data entries[] = {\n" << entries.str();
    if (files.empty()) out << "    {\"\", 0, nullptr, 0, 0},\n";
    out << "};\n\nconst shell::csp_hash_data global_hashes[] = {\n"
        << hashes.str() << "    {shell::csp_hash_kind::script, nullptr},\n};\n\n";
    out << "const shell::page_hashes_data pages[] = {\n";
    for (const auto& page : pages) out << "    {" << c_string(page) << ", " << page.size() << ", nullptr, 0},\n";
    if (pages.empty()) out << "    {\"\", 0, nullptr, 0},\n";
    out << "};\n\n";
    u32_array(out, "index_displacements", index->displacements);
    u32_array(out, "index_slots", index->slots);
    u32_array(out, "page_displacements", page_index->displacements);
    u32_array(out, "page_slots", page_index->slots);

    std::size_t hash_count = 0;
    for (const auto& key : keys) hash_count += is_script(key) ? 1 : 0;
    out << "\n} // namespace\n\nextern const shell::asset_table_data " << symbol << ";\n"
        << "const shell::asset_table_data " << symbol << " = {\n"
        << "    entries, " << files.size() << ",\n"
        << "    {" << seed << "ULL, index_displacements, " << index->displacements.size() / 2 << ", index_slots, "
        << index->slots.size() << "},\n"
        << "    global_hashes, " << hash_count << ",\n"
        << "    pages, " << pages.size() << ",\n"
        << "    {" << seed << "ULL, page_displacements, " << page_index->displacements.size() / 2 << ", page_slots, "
        << page_index->slots.size() << "},\n};\n";
    write_if_changed(out_path, out.str());
}

void run_bytes(const fs::path& in_path, const std::string& symbol, const fs::path& out_path) {
    const bytes data = read_file(in_path);
    std::ostringstream out;
    out << header("bytes") << "#include <cstddef>\n#include <cstdint>\n\n";
    out << "extern const std::uint8_t " << symbol << "[];\nextern const std::size_t " << symbol << "_size;\n";
    byte_array(out, symbol, data);
    out << "const std::size_t " << symbol << "_size = " << data.size() << ";\n";
    write_if_changed(out_path, out.str());
}

void run_rgba(const fs::path& in_path, const std::string& symbol, const fs::path& out_path) {
    const bytes data = read_file(in_path);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
        throw std::runtime_error("not a PNG: " + in_path.string());
    image.format = PNG_FORMAT_RGBA;
    bytes pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        throw std::runtime_error("cannot decode " + in_path.string());
    std::ostringstream out;
    out << header("rgba") << "#include <cstdint>\n\n";
    out << "extern const std::uint8_t " << symbol << "[];\nextern const std::uint32_t " << symbol
        << "_width;\nextern const std::uint32_t " << symbol << "_height;\n";
    byte_array(out, symbol, pixels);
    out << "const std::uint32_t " << symbol << "_width = " << image.width << ";\n";
    out << "const std::uint32_t " << symbol << "_height = " << image.height << ";\n";
    write_if_changed(out_path, out.str());
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) throw std::runtime_error("usage: embed assets|bytes|rgba [options]");
        const std::string mode = argv[1];
        std::map<std::string, std::string> opts;
        for (int i = 2; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
        auto need = [&](const char* name) {
            auto it = opts.find(name);
            if (it == opts.end()) throw std::runtime_error(std::string("missing ") + name);
            return it->second;
        };
        if (mode == "assets") run_assets(need("--root"), need("--symbol"), need("--out"));
        else if (mode == "bytes") run_bytes(need("--in"), need("--symbol"), need("--out"));
        else if (mode == "rgba") run_rgba(need("--in"), need("--symbol"), need("--out"));
        else throw std::runtime_error("unknown mode " + mode);
    } catch (const std::exception& e) {
        std::cerr << "embed: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
