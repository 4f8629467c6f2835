#pragma once

#include "shell/ground/file_io.hpp"

#include <cstddef>
#include <cstdint>

// The answer sink of a binary route's call over a transport that streams
// answers (the byte channel): a pipe the page's side reads while the
// command runs. A 2xx answer's bytes go into it as they come: first their
// length (k_sink_length_bytes, little endian), then exactly that many
// bytes. Nothing else ever goes into a sink, and nothing at all for an
// answer of another status.
namespace shell {

inline constexpr std::size_t k_sink_length_bytes = 8;

inline void put_sink_length(unsigned char out[k_sink_length_bytes], std::uint64_t length) {
    for (std::size_t i = 0; i < k_sink_length_bytes; ++i) out[i] = static_cast<unsigned char>(length >> (8 * i));
}

inline std::uint64_t get_sink_length(const unsigned char in[k_sink_length_bytes]) {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < k_sink_length_bytes; ++i) length |= std::uint64_t{in[i]} << (8 * i);
    return length;
}

// Starts an answer of `length` bytes in the sink: 0, or the errno (EPIPE
// once the reader is gone; no SIGPIPE). The caller then writes exactly
// `length` bytes (write_to_sink).
int start_sink_answer(int sink, std::uint64_t length);
// Puts bytes of a started answer into the sink: 0, or the errno.
int write_to_sink(int sink, const byte_source& bytes);
// A whole answer: its length, then its bytes (a file's moved by the kernel).
int write_sink_answer(int sink, const byte_source& bytes);

} // namespace shell
