/*
 * Looks up files in a compiled-in table through a perfect-hash index and unpacks their brotli
 * streams on demand. Path lookups go through phf_find, which serves both the entry index and the
 * page index; page_hashes uses the second to append a page's own hashes to the global ones.
 * Nothing is cached here, so each get decodes again, and the views handed out by entries and
 * page_hashes point into the table, which has to outlive them.
 */
#include "shell/core/assets.hpp"

#include "shell/ground/perfect_hash.hpp"

#include <brotli/decode.h>

#include <cstring>

namespace shell {

namespace {

template <class Item>
const Item* phf_find(const phf_index_data& index, const Item* items, std::string_view key) {
    // An empty table has no buckets, and the modulo below would divide by zero.
    if (index.slot_count == 0 || index.bucket_count == 0) return nullptr;
    const auto h = perfect_hash::hash(key, index.seed);
    const std::uint32_t bucket = h.bucket % index.bucket_count;
    const std::uint32_t slot =
        perfect_hash::slot(h, index.displacements[bucket * 2], index.displacements[bucket * 2 + 1], index.slot_count);
    const Item& item = items[index.slots[slot]];
    // The hash lands on some slot even for a key that was never in the table, so comparing size
    // and bytes is what tells a hit from a miss.
    if (item.path_size != key.size()) return nullptr;
    if (std::memcmp(item.path, key.data(), key.size()) != 0) return nullptr;
    return &item;
}

} // namespace

const asset_entry_data* embedded_assets::find(std::string_view path) const {
    return phf_find(m_table->index, m_table->entries, path);
}

std::optional<std::vector<std::uint8_t>> embedded_assets::get(std::string_view path) const {
    const asset_entry_data* entry = find(path);
    if (!entry) return std::nullopt;
    return brotli_decode({entry->stream, entry->stream_size}, entry->stream_size);
}

std::optional<std::uint32_t> embedded_assets::served_size(std::string_view path) const {
    const asset_entry_data* entry = find(path);
    if (!entry) return std::nullopt;
    return entry->served_size;
}

std::vector<stored_asset> embedded_assets::entries() const {
    std::vector<stored_asset> out;
    out.reserve(m_table->entry_count);
    for (std::uint32_t i = 0; i < m_table->entry_count; ++i) {
        const auto& e = m_table->entries[i];
        out.push_back({std::string_view(e.path, e.path_size), {e.stream, e.stream_size}});
    }
    return out;
}

std::vector<csp_hash> embedded_assets::page_hashes(std::string_view page_path) const {
    std::vector<csp_hash> out;
    for (std::uint32_t i = 0; i < m_table->global_hash_count; ++i)
        out.push_back({m_table->global_hashes[i].kind, m_table->global_hashes[i].source});
    if (const auto* page = phf_find(m_table->page_index, m_table->pages, page_path)) {
        for (std::uint32_t i = 0; i < page->hash_count; ++i)
            out.push_back({page->hashes[i].kind, page->hashes[i].source});
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream,
                                                       std::size_t capacity_hint) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(capacity_hint);
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    BrotliDecoderResult status = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each round drains up to 64 KiB, so the output may grow past the hint. A truncated stream
    // ends the loop asking for more input, and the check after it turns that into nothing.
    while (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buffer[65536];
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        status = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), buffer, next_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (status != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

// A first byte of 0x0b has its low bit set and n = 5, giving 22 bits; 0x21 has n = 0 and m = 2,
// giving 10.
int brotli_window_bits(std::span<const std::uint8_t> stream) {
    if (stream.empty()) return 0;
    const std::uint8_t b = stream[0];
    if ((b & 1) == 0) return 16;
    const int n = (b >> 1) & 7;
    if (n != 0) return 17 + n;
    const int m = (b >> 4) & 7;
    if (m == 1) return 0; // large-window streams: not used here
    return m == 0 ? 17 : 8 + m;
}

} // namespace shell
