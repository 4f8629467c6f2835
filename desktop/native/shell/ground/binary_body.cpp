/*
 * Carries a body as a vector, a file or a stream behind one interface: m_file tells memory from a
 * descriptor, and m_stream how that descriptor is read. source() describes the bytes where they
 * are, while take_bytes() and copy_bytes() bring them into memory.
 */
#include "shell/ground/binary_body.hpp"

#include "shell/ground/byte_buffer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace shell {

binary_body binary_body::in_file(unique_fd&& file, std::uint64_t size) {
    binary_body out;
    // release() gives the descriptor up, which leaves the shared unique_fd as its one owner.
    out.m_file = std::make_shared<const unique_fd>(file.release());
    out.m_size = size;
    return out;
}

binary_body binary_body::in_stream(unique_fd&& pipe, std::uint64_t size) {
    binary_body out = in_file(std::move(pipe), size);
    out.m_stream = true;
    return out;
}

byte_source binary_body::source() const {
    if (!m_file) return byte_source(m_bytes);
    return m_stream ? byte_source::of_stream(m_file->get(), m_size) : byte_source::of_file(m_file->get(), m_size);
}

result<std::vector<std::uint8_t>> binary_body::take_bytes() && {
    if (!m_file) return std::move(m_bytes);
    return copy_bytes();
}

result<std::vector<std::uint8_t>> binary_body::copy_bytes() const {
    if (!m_file) return m_bytes;
    auto out = make_byte_buffer(static_cast<std::size_t>(m_size));
    if (m_stream) {
        if (const int code = read_stream_exactly(m_file->get(), out.data(), out.size()))
            return make_error("io", std::string("failed to read the body: ") + std::strerror(code));
        return out;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        // The explicit offset leaves the shared file position alone, so copies of the body can
        // each read from the start.
        const ssize_t n = ::pread(m_file->get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before m_size bytes; errno isn't set then, so EIO is reported.
        if (n <= 0)
            return make_error("io", std::string("failed to read the body: ") + std::strerror(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    return out;
}

} // namespace shell
