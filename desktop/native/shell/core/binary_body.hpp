#pragma once

#include "shell/core/file_io.hpp"
#include "shell/core/result.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace shell {

// The bytes of a binary route's request or answer: in memory, or the first
// `size` bytes of a file (a request's memory file as the web process sent
// it; the file a read answers with, for a transport that moves files). A
// write takes either straight to disk, a transport copies a file's in the
// kernel (source()); anything else that wants the bytes takes them into
// memory. Copies share the file, closed when the last one goes.
class binary_body {
public:
    binary_body() = default;
    binary_body(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    static binary_body in_file(unique_fd&& file, std::uint64_t size);

    bool in_file() const { return m_file != nullptr; }
    std::uint64_t size() const { return m_file ? m_size : m_bytes.size(); }
    // Valid while this body lives.
    byte_source source() const;
    // The bytes in memory: moved out, or read from the file.
    result<std::vector<std::uint8_t>> take_bytes() &&;
    // A copy of them in memory (read from the file when they are in one).
    result<std::vector<std::uint8_t>> copy_bytes() const;

private:
    std::vector<std::uint8_t> m_bytes;
    std::shared_ptr<const unique_fd> m_file;
    std::uint64_t m_size = 0;
};

} // namespace shell
