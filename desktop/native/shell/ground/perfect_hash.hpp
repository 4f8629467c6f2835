#pragma once

#include <cstdint>
#include <string_view>

// The hash behind the generated asset index. The build-time generator and the
// run-time lookup must agree bit for bit, so both use this header.
namespace shell::perfect_hash {

struct hashes {
    std::uint32_t bucket; // selects the displacement pair
    std::uint32_t f1;
    std::uint32_t f2;
};

inline std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// FNV-1a over the bytes, seeded, then split into three 32-bit parts.
inline hashes hash(std::string_view key, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ mix(seed);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    const std::uint64_t a = mix(h);
    const std::uint64_t b = mix(h ^ 0x9e3779b97f4a7c15ULL);
    return hashes{static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

// Slot of a key in a table of `size` slots, given its bucket's displacements.
inline std::uint32_t slot(const hashes& h, std::uint32_t d1, std::uint32_t d2, std::uint32_t size) {
    const std::uint64_t v = static_cast<std::uint64_t>(h.f1) + static_cast<std::uint64_t>(d1) * h.f2 + d2;
    return static_cast<std::uint32_t>(v % size);
}

} // namespace shell::perfect_hash
