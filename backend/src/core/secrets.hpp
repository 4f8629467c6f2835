#pragma once

#include <filesystem>
#include <string>

namespace zorvu {

// Per data dir secrets, generated on first start: the JWT signing secret and
// the object store's access key pair. In memory mode they live for one run.
struct secrets {
    std::string jwt_secret;        // 64 hex characters
    std::string bucket_access_key; // 32 hex characters
    std::string bucket_secret_key; // 64 hex characters

    static secrets generate();
    // Reads <dir>/jwt-secret and <dir>/bucket-credentials.env, creating each
    // that is missing or unreadable (files 0600).
    static secrets load_or_create(const std::filesystem::path& dir);
    // Writes the two VITE_BUCKET_* lines (mode 0600, replaced atomically).
    void write_bucket_credentials(const std::filesystem::path& file) const;
};

} // namespace zorvu
