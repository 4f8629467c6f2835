/*
 * Converts bytes to and from hex and two base64 alphabets, and wraps OpenSSL for digests, HMACs,
 * comparison and randomness. Raw bytes travel in std::string, so lengths are passed explicitly and
 * zero bytes are ordinary data. Decoders report bad input as nullopt, while a failing OpenSSL
 * digest, HMAC or random call throws. The hex, digit and UUID generators all draw on random_bytes.
 */
#include "crypto/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace zorvu::crypto {
namespace {

constexpr std::string_view k_hex_digits = "0123456789abcdef";
constexpr std::string_view k_b64_std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view k_b64_url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view data, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of three bytes: 4 input bytes reserve (4 + 2) / 3 * 4 = 8
    // characters. Unpadded output may use fewer.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        std::uint32_t v = (std::uint8_t(data[i]) << 16) | (std::uint8_t(data[i + 1]) << 8) | std::uint8_t(data[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte is left, giving 8 bits spread over two characters. "M" is 0x4D, so v is 0x4D0000
    // and the indexes are 19 and 16: "TQ", or "TQ==" when padded.
    if (i + 1 == data.size()) {
        std::uint32_t v = std::uint8_t(data[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (i + 2 == data.size()) {
        std::uint32_t v = (std::uint8_t(data[i]) << 16) | (std::uint8_t(data[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::optional<std::string> decode64(std::string_view text, std::string_view alphabet, bool padded) {
    std::array<int, 256> table;
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[std::uint8_t(alphabet[i])] = int(i);
    // At most two "=" are stripped from the end. Any other "=" stays in the text and is refused by
    // the table lookup, as is every "=" in the unpadded form.
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        std::size_t pads = 0;
        while (pads < 2 && !text.empty() && text.back() == '=') {
            text.remove_suffix(1);
            ++pads;
        }
    }
    // A lone last character carries only 6 bits, too few for a byte, so no encoder output has this
    // length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = table[std::uint8_t(c)];
        if (v < 0) return std::nullopt;
        // Old bits shift out of the top of acc harmlessly: at most 13 bits are pending here, and
        // only those are read. For "TQ", acc becomes 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4
        // is 77, "M", and the 4 left-over bits are zero. "TR" would leave a 1 and be refused.
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xff);
        }
    }
    // Left-over bits must be zero, so that each text has a single decoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

} // namespace

std::string to_hex(std::string_view data) {
    std::string out;
    out.reserve(data.size() * 2);
    // The unsigned loop variable keeps c >> 4 within 0 to 15; a negative char would index outside
    // the digits.
    for (unsigned char c : data) {
        out += k_hex_digits[c >> 4];
        out += k_hex_digits[c & 15];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        // Upper case is accepted here although to_hex writes lower case, so a round trip may
        // change the case of the text.
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char((hi << 4) | lo);
    }
    return out;
}

std::string base64_encode(std::string_view data) { return encode64(data, k_b64_std, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode64(text, k_b64_std, true); }
std::string base64url_encode(std::string_view data) { return encode64(data, k_b64_url, false); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode64(text, k_b64_url, false); }

std::string sha256(std::string_view data) {
    std::string out(32, '\0');
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                   nullptr) != 1)
        throw std::runtime_error("sha256 failed");
    return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(32, '\0');
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), reinterpret_cast<unsigned char*>(out.data()), &len))
        throw std::runtime_error("hmac failed");
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match
    // first. A length difference does return early.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(count)) != 1)
        throw std::runtime_error("no randomness");
    return out;
}

std::string random_hex(std::size_t byte_count) { return to_hex(random_bytes(byte_count)); }

std::string random_digits(std::size_t count) {
    std::string out;
    while (out.size() < count) {
        auto b = std::uint8_t(random_bytes(1)[0]);
        // The 250 accepted values give each digit exactly 25 chances; taking all 256 would favour
        // 0 to 5.
        if (b >= 250) continue; // keeps the digits uniform
        out += char('0' + b % 10);
    }
    return out;
}

std::string uuid_v4() {
    auto b = random_bytes(16);
    // Bytes 6 and 8 carry the version and variant. The masks keep the random low bits, so the
    // third group starts with 4 and the fourth with 8, 9, a or b.
    b[6] = char((b[6] & 0x0f) | 0x40);
    b[8] = char((b[8] & 0x3f) | 0x80);
    auto h = to_hex(b);
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' + h.substr(20);
}

// Checks only the shape, hyphens at four fixed places and hex digits of either case elsewhere;
// version and variant are not examined.
bool is_uuid(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

} // namespace zorvu::crypto
