/*
 * Turns the digests an upload declares in its headers into raw bytes, chooses which digests to
 * compute over the body, and compares the two at the end. read_declared_checksums either fills a
 * declared_checksums or returns the refusal to send, while upload_digests_for looks at the same
 * headers to pick what to compute. A running_checksum takes the body piece by piece, and its
 * final_bytes has the raw form that check_declared_checksums expects as its last argument. MD5 and
 * SHA-256 arrive there as hex computed elsewhere. One table ties each algorithm to its header and
 * digest length.
 */
#include "storage/checksums.hpp"

#include "crypto/encoding.hpp"
#include "http/errors.hpp"

#include <boost/beast/core/string.hpp>

#include <array>

namespace zorvu::storage {
namespace {

struct algorithm_info {
    checksum_algorithm algorithm;
    std::string_view sdk_name; // as x-amz-sdk-checksum-algorithm names it
    std::string_view header;
    std::size_t digest_size;
};

constexpr algorithm_info k_algorithms[] = {
    {checksum_algorithm::crc32, "CRC32", "x-amz-checksum-crc32", 4},
    {checksum_algorithm::crc32c, "CRC32C", "x-amz-checksum-crc32c", 4},
    {checksum_algorithm::sha1, "SHA1", "x-amz-checksum-sha1", 20},
    {checksum_algorithm::sha256, "SHA256", "x-amz-checksum-sha256", 32},
};
// Checksum headers of algorithms the store does not take (refused before
// this is asked) still count when a request sends two kinds.
constexpr std::string_view k_other_checksum_headers[] = {"x-amz-checksum-crc64nvme"};

// none has no row and would come back as CRC32, so both callers rule it out before they ask.
const algorithm_info& info_of(checksum_algorithm a) {
    for (auto& i : k_algorithms)
        if (i.algorithm == a) return i;
    return k_algorithms[0];
}

api_response invalid_request(std::string message) {
    return s3_error(bhttp::status::bad_request, "InvalidRequest", std::move(message));
}

// Slice-by-8 tables of a reflected CRC-32: table[0] is the byte-at-a-time
// table, table[k] advances a byte k more places.
using crc_tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr crc_tables make_tables(std::uint32_t poly) {
    crc_tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // The bit shifted out decides whether the polynomial is folded in. For i = 128, seven
        // plain shifts leave 1 and the eighth yields the polynomial itself, so t[0][128] == poly.
        for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ poly : c >> 1;
        t[0][i] = c;
    }
    // Runs the previous table's entry through one more zero byte, so t[k][i] is the effect of byte
    // i followed by k zero bytes. Each table needs the one before it complete.
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
}

constexpr crc_tables k_ieee_tables = make_tables(0xedb88320u);
constexpr crc_tables k_castagnoli_tables = make_tables(0x82f63b78u);

// The inversion on entry undoes the one on exit, so a result can be passed back as `crc` to
// continue over the next piece. With size 0 the value comes back unchanged.
std::uint32_t crc32_with(const crc_tables& t, std::uint32_t crc, const void* data, std::size_t size) {
    auto p = static_cast<const unsigned char*>(data);
    std::uint32_t c = ~crc;
    for (; size >= 8; size -= 8, p += 8) {
        // Building the word from single bytes keeps the result independent of the host's byte
        // order and of the data's alignment. Only the first four bytes mix with the running state;
        // p[0] has seven bytes after it in the block, hence t[7], and p[7] has none, hence t[0].
        std::uint32_t lo = c ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                std::uint32_t(p[3]) << 24);
        c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    // The last 0 to 7 bytes go one at a time.
    for (; size > 0; --size, ++p) c = (c >> 8) ^ t[0][(c ^ *p) & 0xff];
    return ~c;
}

} // namespace

std::uint32_t crc32_ieee(std::uint32_t crc, const void* data, std::size_t size) {
    return crc32_with(k_ieee_tables, crc, data, size);
}

std::uint32_t crc32_castagnoli(std::uint32_t crc, const void* data, std::size_t size) {
    return crc32_with(k_castagnoli_tables, crc, data, size);
}

// `out` is reset first but may be partly filled when a refusal is returned, so it is meaningful
// only after nullopt.
std::optional<api_response> read_declared_checksums(const api_request& req, declared_checksums& out) {
    out = {};
    auto md5 = req.headers.find(bhttp::field::content_md5);
    if (md5 != req.headers.end()) {
        auto bytes = crypto::base64_decode(md5->value());
        // A repeated header is refused even when its values agree, since find yields just one of
        // them.
        if (!bytes || bytes->size() != 16 || req.headers.count(bhttp::field::content_md5) > 1)
            return s3_error(bhttp::status::bad_request, "InvalidDigest", "The Content-MD5 you specified is not valid.");
        out.md5 = std::move(*bytes);
    }

    // Counts different header names, not fields: a name sent twice is refused inside the loop, two
    // names after it. A malformed value is therefore reported ahead of the complaint about several
    // kinds.
    std::size_t kinds = 0;
    for (auto& a : k_algorithms) {
        auto count = req.headers.count(a.header);
        if (count == 0) continue;
        kinds += 1;
        auto bytes = crypto::base64_decode(req.headers.find(a.header)->value());
        if (count > 1 || !bytes || bytes->size() != a.digest_size)
            return invalid_request("Value for " + std::string(a.header) + " header is invalid.");
        out.algorithm = a.algorithm;
        out.expected = std::move(*bytes);
    }
    for (auto name : k_other_checksum_headers) kinds += req.headers.count(name) > 0;
    if (kinds > 1)
        return invalid_request("Expecting a single x-amz-checksum- header. Multiple checksum Types are not allowed.");

    auto sdk = req.headers.find("x-amz-sdk-checksum-algorithm");
    if (sdk != req.headers.end()) {
        if (kinds == 0)
            return invalid_request("x-amz-sdk-checksum-algorithm specified, but no corresponding x-amz-checksum-* or "
                                   "x-amz-trailer headers were found.");
        // The algorithm is still none here when the one header counted came from
        // k_other_checksum_headers; testing that first keeps info_of from answering with CRC32.
        if (out.algorithm == checksum_algorithm::none ||
            !boost::beast::iequals(sdk->value(), info_of(out.algorithm).sdk_name))
            return invalid_request("Value for x-amz-sdk-checksum-algorithm header is invalid.");
    }
    return std::nullopt;
}

std::optional<api_response> check_declared_checksums(const declared_checksums& declared, std::string_view md5_hex,
                                                     std::string_view sha256_hex, std::string_view checksum) {
    if (declared.md5) {
        // Hex that does not decode becomes an empty string, which cannot equal the 16 declared
        // bytes, so it ends as BadDigest instead of passing.
        auto received = crypto::from_hex(md5_hex).value_or(std::string());
        if (received != *declared.md5)
            return s3_error(bhttp::status::bad_request, "BadDigest",
                            "The Content-MD5 you specified did not match what we received.", {},
                            {{"ExpectedDigest", crypto::base64_encode(*declared.md5)},
                             {"CalculatedDigest", crypto::base64_encode(received)}});
    }
    if (declared.algorithm == checksum_algorithm::none) return std::nullopt;
    // SHA-256 is taken from the body's hex digest because running_checksum does not compute it.
    std::string received = declared.algorithm == checksum_algorithm::sha256
                               ? crypto::from_hex(sha256_hex).value_or(std::string())
                               : std::string(checksum);
    if (received == declared.expected) return std::nullopt;
    return s3_error(bhttp::status::bad_request, "BadDigest",
                    "The " + std::string(info_of(declared.algorithm).sdk_name) +
                        " you specified did not match the calculated checksum.");
}

upload_digests upload_digests_for(const api_request& req) {
    upload_digests d;
    auto payload = req.header("x-amz-content-sha256");
    d.sha256 = payload != "UNSIGNED-PAYLOAD" || req.headers.count("x-amz-checksum-sha256") > 0;
    // Nothing is validated here: with several such headers the last row of the table wins, and
    // read_declared_checksums is what refuses that request.
    for (auto& a : k_algorithms)
        if (a.algorithm != checksum_algorithm::sha256 && req.headers.count(a.header) > 0) d.extra = a.algorithm;
    return d;
}

// Only SHA-1 needs a context. For none and sha256 the object is inert: update ignores its input
// and final_bytes returns an empty string.
running_checksum::running_checksum(checksum_algorithm algorithm) : m_algorithm(algorithm) {
    if (m_algorithm == checksum_algorithm::sha1) {
        m_sha1.reset(EVP_MD_CTX_new());
        EVP_DigestInit_ex(m_sha1.get(), EVP_sha1(), nullptr);
    }
}

void running_checksum::update(const void* data, std::size_t size) {
    switch (m_algorithm) {
    case checksum_algorithm::crc32:
        m_crc = crc32_ieee(m_crc, data, size);
        break;
    case checksum_algorithm::crc32c:
        m_crc = crc32_castagnoli(m_crc, data, size);
        break;
    case checksum_algorithm::sha1:
        EVP_DigestUpdate(m_sha1.get(), data, size);
        break;
    default:
        break;
    }
}

// Call this once, after the last update: for SHA-1 it finalizes the context, which cannot take
// more data afterwards.
std::string running_checksum::final_bytes() {
    if (m_algorithm == checksum_algorithm::sha1) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(m_sha1.get(), out, &len);
        return std::string(reinterpret_cast<char*>(out), len);
    }
    if (m_algorithm != checksum_algorithm::crc32 && m_algorithm != checksum_algorithm::crc32c) return {};
    // Most significant byte first, whatever the host's order: a CRC of 0xcbf43926 becomes the
    // bytes cb f4 39 26.
    return {char(m_crc >> 24), char(m_crc >> 16), char(m_crc >> 8), char(m_crc)};
}

} // namespace zorvu::storage
