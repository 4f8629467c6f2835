/*
 * Encrypts and decrypts store files with libsodium and manages the key that does it. A key is made
 * at random or from its text, after the library is initialised, and owns its guarded buffer until
 * it is moved from or destroyed. seal() lays out header, nonce and ciphertext in one buffer, and
 * unseal() checks that form before it decrypts. file_content() sits on top and reads both plain
 * and sealed files into a JSON object.
 */
#include "shell/plugins/store/sealed.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

namespace shell::plugins::store {

namespace {

// Also authenticated as associated data, so changing these bytes would stop existing sealed files
// from opening.
constexpr std::array<std::uint8_t, 8> k_header{'K', 'V', 'S', 'E', 'A', 'L', 0x00, 0x01};
constexpr std::size_t k_nonce_bytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t k_tag_bytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// 8 + 24 = 32, the offset where the ciphertext starts.
constexpr std::size_t k_prefix = k_header.size() + k_nonce_bytes;

// The cipher reads its own key length from the buffer, so a smaller k_key_bytes would make it read
// past the end.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == k_key_bytes);

} // namespace

noresult init_crypto() {
    // Safe to call again and from any thread; only the first call works.
    if (sodium_init() < 0) return make_error("crypto", "libsodium could not be initialised");
    return {};
}

result<secret_key> secret_key::random() {
    if (auto r = init_crypto(); !r) return r.take_error();
    secret_key key;
    key.m_bytes = static_cast<unsigned char*>(sodium_malloc(k_key_bytes));
    if (!key.m_bytes) return make_error("crypto", "no memory for a key");
    randombytes_buf(key.m_bytes, k_key_bytes);
    return key;
}

result<secret_key> secret_key::from_text(std::string_view text) {
    if (auto r = init_crypto(); !r) return r.take_error();
    secret_key key;
    // From here the key owns the buffer, so the early returns below free it through the
    // destructor.
    key.m_bytes = static_cast<unsigned char*>(sodium_malloc(k_key_bytes));
    if (!key.m_bytes) return make_error("crypto", "no memory for a key");
    size_t length = 0;
    // No characters are ignored and no end pointer is given, so blanks or trailing text fail. A
    // shorter key decodes without error, which is why the length is compared as well.
    if (sodium_base642bin(key.m_bytes, k_key_bytes, text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != k_key_bytes)
        return make_error("bad_key", "the stored key is not 32 bytes of base64");
    return key;
}

secret_key::secret_key(secret_key&& other) noexcept : m_bytes(std::exchange(other.m_bytes, nullptr)) {}

secret_key& secret_key::operator=(secret_key&& other) noexcept {
    // Without this test a self-move would free the buffer and then keep using it.
    if (this != &other) {
        if (m_bytes) sodium_free(m_bytes);
        m_bytes = std::exchange(other.m_bytes, nullptr);
    }
    return *this;
}

secret_key::~secret_key() {
    if (m_bytes) sodium_free(m_bytes);
}

std::string secret_key::to_text() const {
    // The encoded length counts the closing NUL: 45 for 32 bytes. Cutting at the first NUL leaves
    // the 44 characters of text.
    std::string out(sodium_base64_ENCODED_LEN(k_key_bytes, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), m_bytes, k_key_bytes, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
}

// Looks at the header alone, so a file of just these 8 bytes counts as sealed, though unseal()
// refuses it.
bool is_sealed(std::span<const std::uint8_t> file) {
    return file.size() >= k_header.size() && std::equal(k_header.begin(), k_header.end(), file.begin());
}

std::vector<std::uint8_t> seal(std::string_view text, const secret_key& key) {
    std::vector<std::uint8_t> out(k_prefix + text.size() + k_tag_bytes);
    std::copy(k_header.begin(), k_header.end(), out.begin());
    unsigned char* nonce = out.data() + k_header.size();
    // A fresh nonce for each call: repeating one under the same key would break the cipher's
    // secrecy. Sealing the same text twice therefore gives different bytes.
    randombytes_buf(nonce, k_nonce_bytes);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + k_prefix, &written,
                                               reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                               k_header.data(), k_header.size(), nullptr, nonce, key.data());
    out.resize(k_prefix + written);
    return out;
}

result<std::string> unseal(std::span<const std::uint8_t> file, const secret_key& key) {
    // The shortest sealed file is 32 + 16 = 48 bytes and holds an empty text. The test also keeps
    // the unsigned subtraction below from wrapping.
    if (!is_sealed(file) || file.size() < k_prefix + k_tag_bytes)
        return make_error("unreadable", "not a sealed store file");
    const auto* nonce = file.data() + k_header.size();
    std::string text(file.size() - k_prefix - k_tag_bytes, '\0');
    unsigned long long length = 0;
    // The tag covers the header and the ciphertext and depends on nonce and key, so a difference
    // in one of them ends in the same error.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(text.data()), &length, nullptr,
                                                   file.data() + k_prefix, file.size() - k_prefix, k_header.data(),
                                                   k_header.size(), nonce, key.data()) != 0)
        return make_error("unreadable", "the store file does not open with its key");
    text.resize(length);
    return text;
}

std::optional<nlohmann::json> file_content(std::span<const std::uint8_t> file, const secret_key* key) {
    std::optional<std::string> text;
    if (!is_sealed(file)) text.emplace(file.begin(), file.end());
    else if (key) {
        // The reason for a failed opening is dropped; text stays empty and the caller gets
        // nothing.
        if (auto opened = unseal(file, *key)) text = std::move(*opened);
    }
    if (!text) return std::nullopt;
    // With exceptions turned off, malformed text comes back as a discarded value.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    // Wiped before the result is examined, so the failing return is covered too. sodium_memzero is
    // not optimised away as a plain memset could be.
    sodium_memzero(text->data(), text->size());
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

} // namespace shell::plugins::store
