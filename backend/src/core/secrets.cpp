/*
 * Keeps the signing secret and the bucket key pair stable across restarts by storing them as text
 * files in one directory. Loading begins with a freshly generated set and swaps in each stored
 * value that has the exact expected shape; otherwise the fresh value is written out. Files are
 * replaced through a temporary sibling and a rename, so a failed write leaves the earlier file in
 * place.
 */
#include "core/secrets.hpp"

#include "crypto/encoding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zorvu {
namespace {

bool is_hex(const std::string& s, std::size_t len) {
    if (s.size() != len) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void write_private_file(const std::filesystem::path& file, const std::string& content) {
    auto tmp = file;
    tmp += ".tmp";
    // The mode passed to open counts only when the file is created, so fchmod also narrows a
    // leftover temporary file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + file.string());
    ::fchmod(fd, 0600);
    // A short write counts as failure, and fsync precedes the rename so that the final name is not
    // given to unsaved data.
    bool ok = ::write(fd, content.data(), content.size()) == ssize_t(content.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::string read_file(const std::filesystem::path& file) {
    // A file that cannot be opened yields an empty string, which is_hex later rejects.
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

secrets secrets::generate() { return {crypto::random_hex(32), crypto::random_hex(16), crypto::random_hex(32)}; }

secrets secrets::load_or_create(const std::filesystem::path& dir) {
    secrets s = generate();
    auto jwt_file = dir / "jwt-secret";
    std::string jwt = read_file(jwt_file);
    while (!jwt.empty() && (jwt.back() == '\n' || jwt.back() == '\r')) jwt.pop_back();
    if (is_hex(jwt, 64)) {
        s.jwt_secret = jwt;
    } else {
        write_private_file(jwt_file, s.jwt_secret + "\n");
    }
    auto cred_file = dir / "bucket-credentials.env";
    std::string access, secret;
    std::istringstream lines(read_file(cred_file));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("VITE_BUCKET_ACCESS_KEY=", 0) == 0) access = line.substr(23);
        if (line.rfind("VITE_BUCKET_SECRET_KEY=", 0) == 0) secret = line.substr(23);
    }
    // The pair stands or falls together: if one half is malformed, both are replaced.
    if (is_hex(access, 32) && is_hex(secret, 64)) {
        s.bucket_access_key = access;
        s.bucket_secret_key = secret;
        ::chmod(cred_file.c_str(), 0600);
    } else {
        s.write_bucket_credentials(cred_file);
    }
    return s;
}

void secrets::write_bucket_credentials(const std::filesystem::path& file) const {
    write_private_file(file, "VITE_BUCKET_ACCESS_KEY=" + bucket_access_key +
                                 "\nVITE_BUCKET_SECRET_KEY=" + bucket_secret_key + "\n");
}

} // namespace zorvu
