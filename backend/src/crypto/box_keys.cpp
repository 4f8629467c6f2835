/*
 * Generates an X25519 key pair with OpenSSL and copies both halves out as raw 32-byte strings. The
 * smart pointers free the context and the key on each path, including the throwing ones.
 */
#include "crypto/box_keys.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace zorvu::crypto {

box_key_pair generate_box_key_pair() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    // The null check must come first, since the later calls use the context; raw is filled only by
    // a successful keygen.
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &raw) != 1)
        throw std::runtime_error("x25519 key generation failed");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    box_key_pair pair{std::string(32, '\0'), std::string(32, '\0')};
    std::size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pair.public_key.data()), &len) != 1 ||
        len != 32)
        throw std::runtime_error("x25519 public key unavailable");
    // The length is both input and output: buffer capacity going in, bytes written coming out, so
    // it is set again before the second call.
    len = 32;
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(pair.secret_key.data()), &len) != 1 ||
        len != 32)
        throw std::runtime_error("x25519 secret key unavailable");
    return pair;
}

} // namespace zorvu::crypto
