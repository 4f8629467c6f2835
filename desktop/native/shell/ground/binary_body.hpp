#pragma once

#include "shell/ground/file_io.hpp"
#include "shell/ground/result.hpp"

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
    // The next `size` bytes of a stream (a pipe another process writes the
    // body into while the call runs): read once, by whichever copy reads
    // first.
    static binary_body in_stream(unique_fd&& pipe, std::uint64_t size);

    // In a file or a stream: not in memory.
    bool in_file() const { return m_file != nullptr; }
    bool in_stream() const { return m_file != nullptr && m_stream; }
    std::uint64_t size() const { return m_file ? m_size : m_bytes.size(); }
    // Valid while this body lives.
    byte_source source() const;
    // The bytes in memory: moved out, or read from the file or stream.
    result<std::vector<std::uint8_t>> take_bytes() &&;
    // A copy of them in memory (read from the file or stream when they are
    // in one; a stream's are read only once).
    result<std::vector<std::uint8_t>> copy_bytes() const;

private:
    std::vector<std::uint8_t> m_bytes;
    std::shared_ptr<const unique_fd> m_file;
    std::uint64_t m_size = 0;
    bool m_stream = false;
};

} // namespace shell
