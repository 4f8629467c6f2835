#pragma once

#include "shell/core/asset_table.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

class app;

struct csp_hash {
    csp_hash_kind kind;
    std::string_view source; // "'sha256-...'"
};

struct stored_asset {
    std::string_view path;
    std::span<const std::uint8_t> stream;
};

// What the asset server reads the front end from.
class asset_provider {
public:
    virtual ~asset_provider() = default;
    virtual void setup(app&) {}
    // The served bytes of `path` (a rooted URL path), or nothing.
    virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
    virtual std::vector<stored_asset> entries() const = 0;
    // The global hash list followed by the page's own.
    virtual std::vector<csp_hash> page_hashes(std::string_view page_path) const = 0;
};

// The generated table, used in place: lookups hash once and compare one key,
// every get decodes the stream into a fresh buffer.
class embedded_assets final : public asset_provider {
public:
    explicit embedded_assets(const asset_table_data& table) : m_table(&table) {}

    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
    std::vector<stored_asset> entries() const override;
    std::vector<csp_hash> page_hashes(std::string_view page_path) const override;

    // Served size recorded for `path` (for checks), or nothing.
    std::optional<std::uint32_t> served_size(std::string_view path) const;

private:
    const asset_entry_data* find(std::string_view path) const;
    const asset_table_data* m_table;
};

// Decodes one complete brotli stream; nothing when it is damaged or has
// trailing bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream, std::size_t capacity_hint);

// Window size in bits that a brotli stream declares in its first byte(s).
int brotli_window_bits(std::span<const std::uint8_t> stream);

} // namespace shell
