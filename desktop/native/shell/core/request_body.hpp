#pragma once

#include "shell/core/file_io.hpp"
#include "shell/core/result.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace shell {

// The body of a request to a binary route: bytes in memory, or a file the
// platform received them in (a memory file of the web process), whose first
// `size` bytes they are. A write takes either straight to disk (its
// source()); anything else that wants the bytes takes them into memory.
// Copies share the file, closed when the last one goes.
class request_body {
public:
    request_body() = default;
    request_body(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    static request_body in_file(unique_fd&& file, std::uint64_t size);

    bool in_file() const { return m_file != nullptr; }
    std::uint64_t size() const { return m_file ? m_size : m_bytes.size(); }
    // Valid while this body lives.
    byte_source source() const;
    // The bytes in memory: moved out, or read from the file.
    result<std::vector<std::uint8_t>> take_bytes() &&;

private:
    std::vector<std::uint8_t> m_bytes;
    std::shared_ptr<const unique_fd> m_file;
    std::uint64_t m_size = 0;
};

} // namespace shell
