#pragma once

#include <cstddef>
#include <cstdint>

// Layout of a generated asset table (see tools/embed). Plain constant data:
// the streams stay where the linker put them and nothing is copied at start.
namespace shell {

enum class csp_hash_kind : std::uint8_t { script, style };

struct csp_hash_data {
    csp_hash_kind kind;
    const char* source; // "'sha256-<base64>'"
};

struct asset_entry_data {
    const char* path; // rooted URL path, "/index.html"
    std::uint32_t path_size;
    const std::uint8_t* stream; // one complete brotli stream
    std::uint32_t stream_size;
    std::uint32_t served_size; // size of the decoded bytes
};

struct page_hashes_data {
    const char* path;
    std::uint32_t path_size;
    const csp_hash_data* hashes;
    std::uint32_t hash_count;
};

// A perfect-hash index: hash the key once with `seed`, take the bucket's
// displacement pair, land on one slot, compare that one key.
struct phf_index_data {
    std::uint64_t seed;
    const std::uint32_t* displacements; // two per bucket
    std::uint32_t bucket_count;
    const std::uint32_t* slots; // entry index per slot; every slot is used
    std::uint32_t slot_count;
};

struct asset_table_data {
    const asset_entry_data* entries;
    std::uint32_t entry_count;
    phf_index_data index;
    const csp_hash_data* global_hashes;
    std::uint32_t global_hash_count;
    const page_hashes_data* pages;
    std::uint32_t page_count;
    phf_index_data page_index; // same seed as `index`
};

} // namespace shell
