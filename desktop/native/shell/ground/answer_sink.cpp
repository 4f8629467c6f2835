/*
 * Writes an answer into a pipe as its length followed by its bytes, holding SIGPIPE back during
 * the writes so that a departed reader shows up as an error code.
 */
#include "shell/ground/answer_sink.hpp"

#include "shell/ground/sigpipe_held.hpp"

namespace shell {

int start_sink_answer(int sink, std::uint64_t length) {
    unsigned char head[k_sink_length_bytes];
    put_sink_length(head, length);
    const sigpipe_held held;
    return write_all(sink, std::span<const std::uint8_t>(head, sizeof head));
}

int write_to_sink(int sink, const byte_source& bytes) {
    const sigpipe_held held;
    return write_all(sink, bytes);
}

int write_sink_answer(int sink, const byte_source& bytes) {
    // Without a complete length the reader would take body bytes for it, so a failure here ends
    // the answer.
    if (const int code = start_sink_answer(sink, bytes.size())) return code;
    return write_to_sink(sink, bytes);
}

} // namespace shell
