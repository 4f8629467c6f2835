#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Byte encodings, digests and random values used across the server.
namespace zorvu::crypto {

using bytes = std::vector<std::uint8_t>;

std::string to_hex(std::string_view data);
std::optional<std::string> from_hex(std::string_view hex);

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string base64_encode(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet without padding (RFC 4648 section 5), as JWTs use it.
std::string base64url_encode(std::string_view data);
std::optional<std::string> base64url_decode(std::string_view text);

std::string sha256(std::string_view data); // raw 32 bytes
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data); // raw 32 bytes

// Compares without an early exit, so timing does not reveal the prefix length.
bool constant_time_equal(std::string_view a, std::string_view b);

std::string random_bytes(std::size_t count);
std::string random_hex(std::size_t byte_count);
std::string random_digits(std::size_t count);
std::string uuid_v4();
bool is_uuid(std::string_view text);

} // namespace zorvu::crypto
