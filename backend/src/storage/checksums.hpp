#pragma once

#include "http/message.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvu::storage {

// The whole-object checksums an upload may declare besides its payload
// hash: Content-MD5 and at most one x-amz-checksum-<algorithm>, each the
// base64 of the digest's bytes. Every one declared is checked against the
// body before the object is stored.
enum class checksum_algorithm { none, crc32, crc32c, sha1, sha256 };

struct declared_checksums {
    std::optional<std::string> md5; // the 16 bytes of Content-MD5
    checksum_algorithm algorithm = checksum_algorithm::none;
    std::string expected; // the bytes of x-amz-checksum-<algorithm>
};

// Reads the declarations of an upload's head, or the refusal S3 gives a
// malformed one: 400 InvalidDigest (Content-MD5), 400 InvalidRequest (a
// checksum value that is not the digest's length in base64, two checksum
// headers, an x-amz-sdk-checksum-algorithm that names no checksum sent).
std::optional<api_response> read_declared_checksums(const api_request& request, declared_checksums& out);

// 400 BadDigest when a declared checksum differs from the received body's.
// `md5_hex` and `sha256_hex` are the body's digests in hex; `checksum` the
// raw bytes of the algorithm's digest (unused for none and sha256).
std::optional<api_response> check_declared_checksums(const declared_checksums& declared, std::string_view md5_hex,
                                                     std::string_view sha256_hex, std::string_view checksum);

// What the upload sink digests besides the MD5 it always takes (the ETag):
// the SHA-256 when a payload hash or x-amz-checksum-sha256 asks for it, and
// one of the CRCs or SHA-1 when its checksum header is there. An upload
// that declares none of them costs no more than the MD5.
struct upload_digests {
    bool sha256 = false;
    checksum_algorithm extra = checksum_algorithm::none; // crc32, crc32c or sha1
};
upload_digests upload_digests_for(const api_request& request);

// One of the extra digests, taken piece by piece.
class running_checksum {
public:
    explicit running_checksum(checksum_algorithm algorithm);
    void update(const void* data, std::size_t size);
    std::string final_bytes(); // the digest's bytes, big-endian for the CRCs

private:
    checksum_algorithm m_algorithm;
    std::uint32_t m_crc = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_sha1{nullptr, EVP_MD_CTX_free};
};

// The reflected CRC-32 of `data`, continued from `crc` (start from 0):
// with the polynomial of CRC32 (IEEE) or of CRC32C (Castagnoli).
std::uint32_t crc32_ieee(std::uint32_t crc, const void* data, std::size_t size);
std::uint32_t crc32_castagnoli(std::uint32_t crc, const void* data, std::size_t size);

} // namespace zorvu::storage
