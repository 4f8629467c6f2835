#pragma once

#include "shell/ground/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// At-rest protection of store files: a 32-byte key in guarded memory, and
// the sealed file form
//
//   offset  0   8 bytes   "KVSEAL" 0x00 0x01 (form, version 1)
//   offset  8  24 bytes   random nonce
//   offset 32   n + 16    XChaCha20-Poly1305 (IETF) of the JSON text, with
//                         the 8 header bytes as associated data
//
// A plain store file is the JSON text itself, which never starts so.
namespace shell::plugins::store {

inline constexpr std::size_t k_key_bytes = 32;

// Lives in memory that is locked (never swapped) and wiped when freed.
class secret_key {
public:
    static result<secret_key> random();
    // From its text form (standard base64 of the 32 bytes).
    static result<secret_key> from_text(std::string_view text);
    secret_key(secret_key&& other) noexcept;
    secret_key& operator=(secret_key&& other) noexcept;
    secret_key(const secret_key&) = delete;
    secret_key& operator=(const secret_key&) = delete;
    ~secret_key();

    std::string to_text() const;
    const unsigned char* data() const { return m_bytes; }

private:
    secret_key() = default;
    unsigned char* m_bytes = nullptr;
};

// Makes libsodium ready (the key functions call it themselves; a key
// exists only once it is ready, so sealing needs no call of its own).
noresult init_crypto();

bool is_sealed(std::span<const std::uint8_t> file);
std::vector<std::uint8_t> seal(std::string_view text, const secret_key& key);
// The JSON text of a sealed file; an error when it was not sealed with
// this key or was changed since.
result<std::string> unseal(std::span<const std::uint8_t> file, const secret_key& key);

// What a store file holds: its text (a sealed file's opened with `key`;
// without a key it opens to nothing) as a JSON object. Nothing when that is
// not a JSON object: the file cannot be read. The text is wiped after.
std::optional<nlohmann::json> file_content(std::span<const std::uint8_t> file, const secret_key* key);

} // namespace shell::plugins::store
