#pragma once

#include <string>

namespace zorvu::crypto {

// An X25519 key pair in the form NaCl box uses (32-byte secret scalar,
// 32-byte public key), for the control API's scripted phone.
struct box_key_pair {
    std::string public_key; // raw 32 bytes
    std::string secret_key; // raw 32 bytes
};

box_key_pair generate_box_key_pair();

} // namespace zorvu::crypto
