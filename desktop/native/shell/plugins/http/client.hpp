#pragma once

#include "shell/ground/binary_body.hpp"
#include "shell/ground/result.hpp"
#include "shell/plugins/http/request.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The HTTPS exchange of fetch_bytes: one connection per request, TLS 1.2 or
// later verified against the trust store with the URL's host checked, the
// request written and the answer read in large pieces, all on the calling
// thread (blocking, bounded by the request's timeout).
namespace shell::plugins::http {

// The largest answer body taken; a longer one fails the call.
inline constexpr std::uint64_t k_max_answer_body = std::uint64_t{1} << 30;
// The largest answer head (status line and header fields).
inline constexpr std::uint32_t k_max_answer_head = 64 * 1024;
// What one TLS write takes (and one read of a body's file that cannot be
// mapped). The answer is read in pieces of up to 2 MiB (client.cpp).
inline constexpr std::size_t k_io_piece = 1024 * 1024;
// The answer's bytes begin with this much room: the status, then zeros.
inline constexpr std::size_t k_answer_head_size = 16;

struct client_options {
    // A PEM file of the only certificates trusted, instead of the system's
    // trust store (tests).
    std::string trust_file;
    // Where to connect instead of the URL's host and port; the request and
    // the certificate check still name the URL's host (tests, benchmarks).
    std::string connect_host;
    std::uint16_t connect_port = 0;
    std::uint64_t body_limit = k_max_answer_body;
};

// An answer: the status as an unsigned 32-bit little-endian number in the
// first 4 of k_answer_head_size bytes, the rest of them zero, then the body.
struct fetch_answer {
    unsigned status = 0;
    binary_body bytes;
    // Or the answer went into the sink it was given, as it came.
    bool in_sink = false;
};

class tls_client {
public:
    // The TLS settings and the trust store, loaded once (file reads).
    static result<std::shared_ptr<const tls_client>> create(client_options options);
    ~tls_client();
    tls_client(const tls_client&) = delete;
    tls_client& operator=(const tls_client&) = delete;

    // Makes the request with `body` (empty for none; a stream is sent as it
    // comes) and reads the whole answer: into `sink` as it comes when one is
    // given (>= 0) and the answer says its length (ground/answer_sink.hpp),
    // else in a new sealed memory file when `answer_in_file`, else in
    // memory. Gives up ("cancelled") once `stop_fd` is readable. Errors:
    // code "failed" with a short text of what happened (the exchange never
    // says anything of the request or the answer elsewhere).
    result<fetch_answer> exchange(const fetch_request& request, const binary_body& body, bool answer_in_file,
                                  int stop_fd, int sink = -1) const;

private:
    struct state;
    explicit tls_client(std::unique_ptr<state> s, client_options options);

    std::unique_ptr<state> m_state;
    client_options m_options;
};

} // namespace shell::plugins::http
