/*
 * Runs one HTTP/1.1 request over a new TLS connection and returns the status and body. exchange
 * connects, shakes hands and sends the head and body; read_answer then feeds the decrypted bytes
 * to answer_parser, whose callbacks pass them to answer_writer for storage or for the sink. Waits
 * on the non-blocking socket go through wait_for, so one deadline and one stop descriptor govern
 * connecting, sending and receiving. A tls_client holds just the TLS context and options, which
 * its exchanges share.
 */
#include "shell/plugins/http/client.hpp"

#include "shell/ground/answer_sink.hpp"
#include "shell/ground/byte_buffer.hpp"
#include "shell/ground/file_io.hpp"
#include "shell/ground/sigpipe_held.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

namespace shell::plugins::http {

namespace {

using steady = std::chrono::steady_clock;
namespace beast_http = boost::beast::http;

// What OpenSSL reads from the socket at once, many TLS records of the
// answer in one system call.
constexpr int k_tls_read_ahead = 256 * 1024;

// These deleters let unique_ptr release C handles with the library's own function; unique_ptr does
// not call them for null.
struct ssl_ctx_free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct ssl_free {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct addrinfo_free {
    void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free>;
using ssl_ptr = std::unique_ptr<SSL, ssl_free>;

// Failures here share one code, so the text alone tells a caller what went wrong.
error failure(std::string text) { return make_error("failed", std::move(text)); }

// The reason of OpenSSL's last error ("wrong version number"); the queue is
// emptied.
std::string openssl_reason() {
    // The queue belongs to the thread, so clearing it also keeps this error from colouring the
    // next TLS call. Codes without a known text end as "unknown error".
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    return reason ? reason : "unknown error";
}

// Also words the results of wait_for: ETIMEDOUT may come from the exchange's deadline as well as
// from the kernel, and ECANCELED from the stop descriptor.
std::string socket_failure(int code) {
    switch (code) {
    case ECONNREFUSED:
        return "connection refused";
    case ECONNRESET:
        return "connection reset";
    case EPIPE:
        return "connection closed";
    case ETIMEDOUT:
        return "timed out";
    case ECANCELED:
        return "cancelled";
    case ENETUNREACH:
        return "network unreachable";
    case EHOSTUNREACH:
        return "host unreachable";
    default:
        return std::string("connection failed: ") + std::strerror(code);
    }
}

// Waits until `fd` is ready for `events`: 0, ETIMEDOUT once the deadline
// passed, ECANCELED once `stop_fd` is readable, or poll's errno.
int wait_for(int fd, short events, steady::time_point deadline, int stop_fd) {
    for (;;) {
        // Worked out again on each turn, so interrupted waits do not extend the deadline. Rounding
        // up turns 0.4 ms left into 1, where rounding down would make poll return at once and the
        // loop spin.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        // A negative stop_fd leaves the second entry out. A wait longer than INT_MAX milliseconds
        // is cut to that, and the n == 0 case below simply starts another.
        const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) continue;
        // Looked at before the socket, so a stop wins when both are ready. Any event counts,
        // including the other end of a pipe hanging up.
        if (stop_fd >= 0 && fds[1].revents != 0) return ECANCELED;
        return 0; // ready, or an error the next call on the socket reports
    }
}

// The deadline is a point in time, not a duration, so the steps share one budget: of 30 seconds, a
// connect that took 10 leaves 20 for the rest.
struct deadline_and_stop {
    steady::time_point deadline;
    int stop_fd;
};

// Tries the resolved addresses in order and returns the first that connects. A passed deadline or
// a stop ends the search at once, since further addresses would meet the same limit; other
// failures move on, and the last one is reported.
result<unique_fd> connect_socket(const std::string& host, std::uint16_t port, const deadline_and_stop& limits) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name has to be looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
        return failure("could not resolve " + host + ": " + ::gai_strerror(rc));
    const std::unique_ptr<addrinfo, addrinfo_free> addresses(found);
    int last = ECONNREFUSED;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        unique_fd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (s.get() < 0) {
            last = errno;
            continue;
        }
        if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
            // EINPROGRESS means that the connect goes on in the background. The socket becomes
            // writable when it ends, well or badly, and SO_ERROR below tells which.
            if (errno != EINPROGRESS) {
                last = errno;
                continue;
            }
            if (const int w = wait_for(s.get(), POLLOUT, limits.deadline, limits.stop_fd)) {
                if (w == ETIMEDOUT || w == ECANCELED) return failure(socket_failure(w));
                last = w;
                continue;
            }
            int code = 0;
            socklen_t len = sizeof code;
            if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
            if (code != 0) {
                last = code;
                continue;
            }
        }
        // Without this, a small last piece could be held back until earlier data is acknowledged.
        const int one = 1;
        ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return s;
    }
    return failure(socket_failure(last));
}

// One TLS connection of an exchange, on a non-blocking socket: every call
// waits while OpenSSL wants the socket, up to the deadline.
class tls_stream {
public:
    // SSL_set_fd does not take the descriptor over; m_socket still owns and closes it.
    tls_stream(unique_fd socket, ssl_ptr ssl, deadline_and_stop limits)
        : m_socket(std::move(socket)), m_ssl(std::move(ssl)), m_limits(limits) {
        SSL_set_fd(m_ssl.get(), m_socket.get());
    }

    SSL* ssl() const { return m_ssl.get(); }

    // 1 done, 0 the peer closed the connection, -1 failed (why()).
    template <class Call>
    int drive(Call call) {
        // Repeats the same call after each wait, because OpenSSL expects an unfinished operation
        // to be retried with the same arguments. `call` must therefore be repeatable and change
        // nothing until it succeeds.
        for (;;) {
            // SSL_get_error also looks at the thread's error queue, so a leftover entry could make
            // a plain "want read" look like a failure.
            ERR_clear_error();
            const int r = call();
            if (r > 0) return 1;
            // Saved at once, before another call can change it.
            const int code = errno;
            const int e = SSL_get_error(m_ssl.get(), r);
            short events = 0;
            // The direction wanted need not be that of the call: a write may have to read protocol
            // messages first, and the other way round.
            if (e == SSL_ERROR_WANT_READ) {
                events = POLLIN;
            } else if (e == SSL_ERROR_WANT_WRITE) {
                events = POLLOUT;
            } else if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && code == 0)) {
                // Both a TLS close and a bare end of the connection count as closed. m_why is not
                // set here, so callers supply their own words.
                return 0;
            } else if (e == SSL_ERROR_SYSCALL) {
                m_why = socket_failure(code);
                return -1;
            } else {
                m_why = openssl_reason();
                return -1;
            }
            if (const int w = wait_for(m_socket.get(), events, m_limits.deadline, m_limits.stop_fd)) {
                m_why = socket_failure(w);
                return -1;
            }
        }
    }

    // Writes all of it, at most k_io_piece a call: "" or what failed.
    bool write_all(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const std::size_t want = std::min(size, k_io_piece);
            std::size_t done = 0;
            // `data` and `want` move on only after success, so each retry inside drive repeats the
            // very same write.
            const int r = drive([&] { return SSL_write_ex(m_ssl.get(), data, want, &done); });
            if (r == 0) m_why = "connection closed";
            if (r <= 0) return false;
            data += done;
            size -= done;
        }
        return true;
    }

    // Reads what has come, up to `size` bytes: as much as is there without
    // waiting once some came, else waits for the first. The count, 0 when
    // the peer closed the connection first, or -1 (why()).
    long read_some(std::uint8_t* out, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            std::size_t n = 0;
            ERR_clear_error();
            if (SSL_read_ex(m_ssl.get(), out + got, size - got, &n) == 1) {
                got += n;
                continue;
            }
            const int code = errno;
            // SSL_read_ex returns 0 for every kind of failure, so the constant stands for its
            // result.
            const int e = SSL_get_error(m_ssl.get(), 0); // SSL_read_ex failed
            // Some bytes are in hand, so they go to the caller now; if the socket is still dry,
            // the next call does the waiting.
            if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && got > 0) break;
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (const int w = wait_for(m_socket.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                           m_limits.deadline, m_limits.stop_fd)) {
                    m_why = socket_failure(w);
                    return -1;
                }
                continue;
            }
            if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && code == 0)) {
                // Bytes gathered before the close are still returned, and closed() tells the
                // caller that nothing follows them.
                m_closed = true;
                break;
            }
            // A failure outweighs bytes this call already placed in `out`: the caller gets -1 and
            // no count.
            m_why = e == SSL_ERROR_SYSCALL ? socket_failure(code) : openssl_reason();
            return -1;
        }
        return static_cast<long>(got);
    }
    bool closed() const { return m_closed; }
    const std::string& why() const { return m_why; }

private:
    // Declared before m_ssl and so destroyed after it: the TLS object goes while its descriptor is
    // still open.
    unique_fd m_socket;
    ssl_ptr m_ssl;
    deadline_and_stop m_limits;
    std::string m_why;
    bool m_closed = false;
};

// Where the answer goes: the head, then the body, up to the body limit:
// into the sink as it comes when there is one and the answer says its
// length before its body, else into a memory file or memory.
class answer_writer {
public:
    // The order is start once with the final head, append for each piece of body, then finish
    // once, which gives the storage away. When start or append returns false, failed() holds the
    // reason.
    answer_writer(bool in_file, std::uint64_t limit, int sink) : m_in_file(in_file), m_limit(limit), m_sink(sink) {}

    bool start(unsigned status, std::optional<std::uint64_t> length) {
        m_status = status;
        std::uint8_t head[k_answer_head_size] = {};
        // The status goes out lowest byte first: 404 becomes 148, 1, 0, 0.
        for (int i = 0; i < 4; ++i) head[i] = static_cast<std::uint8_t>(status >> (8 * i));
        // The sink is told the whole size before the first byte, so an answer without a length
        // cannot go there and is gathered instead. One that states more than the limit does not
        // start the sink either.
        if (m_sink >= 0 && length && *length <= m_limit) {
            m_to_sink = true;
            m_size = k_answer_head_size;
            if (const int code = start_sink_answer(m_sink, k_answer_head_size + *length))
                return fail(std::string("cannot pass the answer on: ") + std::strerror(code));
            if (const int code = write_to_sink(m_sink, std::span<const std::uint8_t>(head, sizeof head)))
                return fail(std::string("cannot pass the answer on: ") + std::strerror(code));
            return true;
        }
        if (!m_in_file) {
            // The vector's size is the room and m_size the filled part. A stated length is
            // reserved in full, so such a body needs no growing; without one there is room for the
            // head alone and append grows it.
            m_bytes = make_byte_buffer(k_answer_head_size + static_cast<std::size_t>(length.value_or(0)));
            std::memcpy(m_bytes.data(), head, sizeof head);
        } else {
            // Sealing must be allowed when the file is made, or adding the seals in finish would
            // fail.
            m_file = unique_fd(::memfd_create("zorvu-http-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
            if (m_file.get() < 0) return fail(std::string("cannot hold the answer: ") + std::strerror(errno));
            if (const int code = shell::write_all(m_file.get(), std::span<const std::uint8_t>(head, sizeof head)))
                return fail(std::string("cannot hold the answer: ") + std::strerror(code));
        }
        m_size = k_answer_head_size;
        return true;
    }

    bool append(const char* data, std::size_t size) {
        // m_size includes the head, which does not count against the limit. With a limit of 100
        // and 90 bytes stored, 10 are left and a piece of 11 is refused before any of it is kept.
        // Subtracting also avoids the overflow that adding to a huge limit could cause.
        if (size > m_limit - (m_size - k_answer_head_size)) return fail(over_limit(m_limit));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        if (m_to_sink) {
            if (const int code = write_to_sink(m_sink, std::span<const std::uint8_t>(bytes, size)))
                return fail(std::string("cannot pass the answer on: ") + std::strerror(code));
        } else if (m_in_file) {
            if (const int code = shell::write_all(m_file.get(), std::span<const std::uint8_t>(bytes, size)))
                return fail(std::string("cannot hold the answer: ") + std::strerror(code));
        } else {
            // Room at least doubles, so many small pieces do not each cause a copy: 1000 bytes
            // full plus 300 more gives 2000, not 1300.
            if (m_size + size > m_bytes.size())
                grow_byte_buffer(m_bytes, std::max<std::size_t>(m_size + size, 2 * m_bytes.size()));
            std::memcpy(m_bytes.data() + m_size, bytes, size);
        }
        m_size += size;
        return true;
    }

    result<fetch_answer> finish() {
        // The parser took exactly the length the answer said.
        if (m_to_sink) return fetch_answer{m_status, binary_body(), true};
        if (!m_in_file) {
            // Cuts off the spare room left by doubling, so the body ends at the last byte
            // received.
            m_bytes.resize(static_cast<std::size_t>(m_size));
            return fetch_answer{m_status, binary_body(std::move(m_bytes))};
        }
        // From here on neither the size nor the bytes can change, whoever holds the descriptor, so
        // a receiver can map the file without it shrinking underneath. The last seal keeps the set
        // of seals itself fixed.
        if (::fcntl(m_file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
            return failure(std::string("cannot hold the answer: ") + std::strerror(errno));
        return fetch_answer{m_status, binary_body::in_file(std::move(m_file), m_size)};
    }

    const std::string& failed() const { return m_failed; }
    static std::string over_limit(std::uint64_t limit) {
        return "the answer's body is over the limit of " + std::to_string(limit) + " bytes";
    }

private:
    bool fail(std::string why) {
        m_failed = std::move(why);
        return false;
    }

    bool m_in_file;
    std::uint64_t m_limit;
    int m_sink;
    bool m_to_sink = false;
    unsigned m_status = 0;
    unique_fd m_file{-1};
    std::vector<std::uint8_t> m_bytes;
    // Head and body bytes so far, wherever they went; append derives the remaining allowance from
    // it.
    std::uint64_t m_size = 0;
    std::string m_failed;
};

// A status that announces the answer rather than being it (100 Continue,
// 103 Early Hints): another head follows.
bool is_interim(unsigned status) { return status / 100 == 1 && status != 101; }

// Beast's HTTP/1.1 response parser (framing by Content-Length, chunked or
// the connection's end, limits), its body handed to the writer as it comes.
class answer_parser final : public beast_http::basic_parser<false> {
public:
    answer_parser(answer_writer& out, bool head_request, std::uint64_t body_limit) : m_out(out) {
        // Lets one put go on from the head into the body instead of stopping between them.
        eager(true);
        header_limit(k_max_answer_head);
        // `this->` is needed because the parameter hides the function of the same name.
        this->body_limit(body_limit);
        // An answer to HEAD may state a length but carries no body; without this the parser would
        // wait for bytes that do not come.
        if (head_request) skip(true);
    }
    unsigned status() const { return m_status; }

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(beast_http::verb, string_view, string_view, int, error_code&) override {}
    // Kept because on_header_impl, which runs later, is not given the status and needs it.
    void on_response_impl(int code, string_view, int, error_code&) override { m_status = static_cast<unsigned>(code); }
    void on_field_impl(beast_http::field, string_view, string_view, error_code&) override {}
    void on_header_impl(error_code& ec) override {
        // The writer may be started only once, so an interim head leaves it untouched for the
        // final one.
        if (is_interim(m_status)) return;
        // These answers have no body even if they state a length. Passing on a length of 5000 from
        // a HEAD answer would promise the sink 5000 bytes that do not follow.
        const bool bodiless = skip() || m_status == 204 || m_status == 304;
        // The error code only stops the parser; the real reason lies in the writer's failed(),
        // which parse_failure reads first.
        if (!m_out.start(m_status, bodiless ? std::nullopt : content_length())) ec = beast_http::error::bad_alloc;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
    void on_finish_impl(error_code&) override {}

    // Serves plain and chunked bodies alike, since chunk framing is already removed. The whole
    // piece is reported as consumed because append takes all of it or fails.
    std::size_t take(string_view body, error_code& ec) {
        if (!m_out.append(body.data(), body.size())) ec = beast_http::error::bad_alloc;
        return body.size();
    }
    std::optional<std::uint64_t> content_length() const {
        // Qualified, as the plain name would call this function again without end.
        const auto length = basic_parser::content_length();
        return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    }

    answer_writer& m_out;
    unsigned m_status = 0;
};

std::string parse_failure(const boost::beast::error_code& ec, const answer_writer& out, std::uint64_t limit) {
    // Must come first: the writer's failures reach the parser as bad_alloc, whose own message
    // would hide what happened.
    if (!out.failed().empty()) return out.failed();
    if (ec == beast_http::error::body_limit) return answer_writer::over_limit(limit);
    if (ec == beast_http::error::header_limit)
        return "the answer's head is over the limit of " + std::to_string(k_max_answer_head) + " bytes";
    if (ec == beast_http::error::partial_message) return "the answer was cut off";
    return "malformed answer: " + ec.message();
}

// A read-only view of the request body's file, or nothing when it cannot be
// mapped safely: only a file sealed against shrinking and holding the whole
// body is mapped (a read past its end, or of a part another process cut
// off meanwhile, would raise SIGBUS).
class mapped_body {
public:
    // On any doubt data() stays null, which tells send_body to read the file instead. A file that
    // does not support seals gives a negative result here, and a size of 0 cannot be mapped at
    // all. The descriptor remains the caller's.
    mapped_body(int fd, std::uint64_t size) {
        const int seals = ::fcntl(fd, F_GET_SEALS);
        struct stat st {};
        if (size == 0 || seals < 0 || !(seals & F_SEAL_SHRINK) || ::fstat(fd, &st) != 0 ||
            static_cast<std::uint64_t>(st.st_size) < size)
            return;
        // Populating brings the pages in with one call, rather than by a fault at each page while
        // the body is being encrypted.
        void* p = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (p == MAP_FAILED) return;
        m_data = static_cast<const std::uint8_t*>(p);
        m_size = static_cast<std::size_t>(size);
    }
    ~mapped_body() {
        if (m_data) ::munmap(const_cast<std::uint8_t*>(m_data), m_size);
    }
    mapped_body(const mapped_body&) = delete;
    mapped_body& operator=(const mapped_body&) = delete;
    const std::uint8_t* data() const { return m_data; }

private:
    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
};

// Sends a body that comes as a stream (the page's side writes it into a
// pipe meanwhile), each piece as it comes, within the exchange's limits.
bool send_stream(tls_stream& stream, const byte_source& source, const deadline_and_stop& limits, std::string& why) {
    // The source must not be empty, or the piece would have no room; send_body returns before this
    // for size 0.
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), k_io_piece)));
    for (std::uint64_t left = source.size(); left > 0;) {
        if (const int code = wait_for(source.file(), POLLIN, limits.deadline, limits.stop_fd)) {
            // A time-out or stop is worded as it is for the socket; other codes are put down to
            // the request body.
            why = code == ETIMEDOUT || code == ECANCELED
                      ? socket_failure(code)
                      : std::string("cannot read the request body: ") + std::strerror(code);
            return false;
        }
        // Asks for no more than is left, so bytes beyond the stated size are not sent as part of
        // this body.
        const ssize_t n =
            ::read(source.file(), piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left)));
        // Readiness can prove false, so EAGAIN goes back to waiting under the same deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // An early end is a failure because the head already sent has promised the full size.
            why = n < 0 ? std::string("cannot read the request body: ") + std::strerror(errno)
                        : std::string("the request body ended before its size");
            return false;
        }
        // `why` stays empty here, which is how exchange tells a broken connection from an
        // unreadable body.
        if (!stream.write_all(piece.data(), static_cast<std::size_t>(n))) return false;
        left -= static_cast<std::uint64_t>(n);
    }
    return true;
}

// Sends the body: from memory, as its stream comes, from its mapped file,
// or read from the file a piece at a time.
bool send_body(tls_stream& stream, const binary_body& body, const deadline_and_stop& limits, std::string& why) {
    const byte_source source = body.source();
    if (!source.in_file()) return stream.write_all(source.bytes().data(), source.bytes().size());
    if (source.size() == 0) return true;
    // Must come before the mapping and pread below: a pipe can be neither mapped nor read at an
    // offset.
    if (source.is_stream()) return send_stream(stream, source, limits, why);
    if (const mapped_body mapped(source.file(), source.size()); mapped.data())
        return stream.write_all(mapped.data(), static_cast<std::size_t>(source.size()));
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), k_io_piece)));
    for (std::uint64_t at = 0; at < source.size();) {
        // Reading at an explicit offset neither uses nor moves the descriptor's own position,
        // which duplicates of it share.
        const ssize_t n = ::pread(source.file(), piece.data(),
                                  static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), source.size() - at)),
                                  static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A file that ends before its stated size gives 0 and sets no errno, so EIO stands in
            // for it.
            why = std::string("cannot read the request body: ") + std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        if (!stream.write_all(piece.data(), static_cast<std::size_t>(n))) return false;
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The read buffer: one 2 MiB block asked for in a huge page, so that its
// first touch is one fault instead of 512 (fresh memory is dear on this
// kind of machine).
class read_block {
public:
    static constexpr std::size_t k_size = 2 * 1024 * 1024;
    read_block() {
        // A huge page has to start on a multiple of its size, hence the alignment. A failed
        // allocation leaves null, which read_answer checks.
        m_data = static_cast<std::uint8_t*>(std::aligned_alloc(k_size, k_size));
        // Only advice: when it is declined the block works with ordinary pages, so the result is
        // not looked at.
        if (m_data) ::madvise(m_data, k_size, MADV_HUGEPAGE);
    }
    ~read_block() { std::free(m_data); }
    read_block(const read_block&) = delete;
    read_block& operator=(const read_block&) = delete;
    std::uint8_t* data() const { return m_data; }

private:
    std::uint8_t* m_data = nullptr;
};

// Reads the answer to its end.
result<fetch_answer> read_answer(tls_stream& stream, bool head_request, bool in_file, std::uint64_t limit, int sink) {
    // Each turn reads behind the bytes left over from the last one, lets the parser take what it
    // can, then moves the rest to the front. It ends with a finished final answer, an error, the
    // peer's close, or a full block the parser cannot use.
    const read_block block;
    std::uint8_t* const buffer = block.data();
    if (!buffer) return failure("cannot hold the answer: out of memory");
    answer_writer out(in_file, limit, sink);
    std::optional<answer_parser> parser;
    parser.emplace(out, head_request, limit);
    std::size_t used = 0;
    for (;;) {
        // With 10 bytes left over, reading starts at 10 with room for 10 fewer. The room is never
        // 0, because a full block ends the loop below.
        const long n = stream.read_some(buffer + used, read_block::k_size - used);
        if (n < 0) return failure(stream.why());
        used += static_cast<std::size_t>(n);
        std::size_t offset = 0;
        while (offset < used) {
            boost::beast::error_code ec;
            offset += parser->put(boost::asio::const_buffer(buffer + offset, used - offset), ec);
            // The parser needs a longer unbroken run of bytes than it was given. What it did take
            // is already in `offset`, and the rest waits for the next read.
            if (ec == beast_http::error::need_more) break;
            if (ec) return failure(parse_failure(ec, out, limit));
            if (!parser->is_done()) continue;
            // Returns as soon as the framing says the answer is complete, without waiting for the
            // peer to close. 101 counts as final here, as is_interim leaves it out.
            if (!is_interim(parser->status())) return out.finish(); // what may follow is not ours
            // A parser handles one message, so the next head needs a fresh one. The writer can be
            // kept, since an interim head did not start it.
            parser.emplace(out, head_request, limit);
        }
        // What the parser left (part of a head or of a chunk's size line).
        std::memmove(buffer, buffer + offset, used - offset);
        used -= offset;
        if (stream.closed()) {
            if (!parser->got_some()) return failure("the connection closed before an answer came");
            if (!parser->is_header_done()) return failure("the answer was cut off");
            boost::beast::error_code ec;
            // A body with neither length nor chunks ends with the connection, so this completes
            // it; one that stopped short of its stated end gives partial_message instead.
            parser->put_eof(ec);
            if (ec) return failure(parse_failure(ec, out, limit));
            return out.finish();
        }
        // The parser took nothing from a full block, so the next read would have no room and the
        // loop could not move on.
        if (used == read_block::k_size) return failure("malformed answer");
    }
}

} // namespace

struct tls_client::state {
    ssl_ctx_ptr context;
};

tls_client::tls_client(std::unique_ptr<state> s, client_options options)
    : m_state(std::move(s)), m_options(std::move(options)) {}

// Defined here, where state is complete, because destroying the unique_ptr has to delete it.
tls_client::~tls_client() = default;

result<std::shared_ptr<const tls_client>> tls_client::create(client_options options) {
    auto s = std::make_unique<state>();
    s->context.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* ctx = s->context.get();
    if (!ctx) return failure("TLS set-up failed: " + openssl_reason());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // An untrusted chain makes the handshake itself fail; with no callback, the library's verdict
    // stands.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A named trust file is used instead of the system's store, not in addition to it.
    const int loaded = options.trust_file.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx)
                           : SSL_CTX_load_verify_locations(ctx, options.trust_file.c_str(), nullptr);
    if (loaded != 1) return failure("TLS set-up failed: the trust store did not load: " + openssl_reason());
    // A peer that closes without a TLS close: the answer's framing says
    // whether anything was cut off.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // No sessions are kept for resuming, so each exchange does a full handshake.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Lets OpenSSL take more from the socket than the record it is working on; the buffer length
    // on the next line sets how much.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, k_tls_read_ahead);
    return std::shared_ptr<const tls_client>(new tls_client(std::move(s), std::move(options)));
}

result<fetch_answer> tls_client::exchange(const fetch_request& request, const binary_body& body, bool answer_in_file,
                                          int stop_fd, int sink) const {
    // The clock starts before the connect, so the time-out covers the whole exchange and not each
    // step.
    const deadline_and_stop limits{steady::now() + request.timeout, stop_fd};
    // Has to stand before the first write and last until the return: writing to a connection the
    // peer has closed raises SIGPIPE, which by default ends the process.
    const sigpipe_held held;
    // Only the TCP destination changes. The server name and the certificate check below still use
    // the request's own host.
    const bool redirected = !m_options.connect_host.empty();
    auto socket = connect_socket(redirected ? m_options.connect_host : request.url.host,
                                 redirected ? m_options.connect_port : request.url.port, limits);
    if (!socket) return socket.take_error();

    ssl_ptr ssl(SSL_new(m_state->context.get()));
    if (!ssl) return failure("TLS set-up failed: " + openssl_reason());
    const std::string& host = request.url.host;
    // Set before the handshake, which uses it. An address is compared with the certificate's IP
    // entries and sends no server name, as that extension carries host names only.
    if (request.url.ip_literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        SSL_set1_host(ssl.get(), host.c_str());
    }
    tls_stream stream(std::move(*socket), std::move(ssl), limits);
    if (stream.drive([&] { return SSL_connect(stream.ssl()); }) != 1) {
        // The certificate's verdict is asked first because it says more than the general handshake
        // error that follows from it.
        const long verified = SSL_get_verify_result(stream.ssl());
        if (verified != X509_V_OK)
            return failure(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified));
        return failure("TLS handshake failed: " +
                       (stream.why().empty() ? std::string("connection closed") : stream.why()));
    }

    const std::string head = request.head(body.size());
    std::string unreadable; // the body's own file failed, not the connection
    const bool sent = stream.write_all(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()) &&
                      send_body(stream, body, limits, unreadable);
    // With its body incomplete the request cannot be finished, so no answer is awaited.
    if (!unreadable.empty()) return failure(unreadable);
    // Copied now, because read_answer uses the same stream and may overwrite its reason.
    const std::string unsent = sent ? std::string() : stream.why();
    // A server may answer before it took the whole body (a refusal), and
    // close: that answer is still the answer.
    auto answer = read_answer(stream, request.method == "HEAD", answer_in_file, m_options.body_limit, sink);
    // When both directions failed, the send error is reported, as it came first and the read
    // failure is probably its result.
    if (!sent && !answer) return failure(unsent);
    return answer;
}

} // namespace shell::plugins::http
