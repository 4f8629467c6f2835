// The two ends of an object upload on their own, to tell what the client
// costs from what the server costs. Benchmarks run it in the same round as
// their own transfers.
//
//   zorvu_bench_put_probe sink --cert FILE --key FILE
//   zorvu_bench_put_probe put --port N --head FILE --body FILE
//
// sink: a TLS server on a free loopback port (printed as the first line,
// "port N") that takes one HTTP/1.1 request per connection, answers
// "100 Continue" when asked, reads the declared body in 1 MiB reads and
// drops it, and answers 200 with no body: what a client's upload costs
// with nothing but TLS behind it. Runs until it is killed.
//
// put: one connection to 127.0.0.1:N; sends the request head read from a
// file (CRLF lines, ending in an empty line, as a signer made it), waits
// for "100 Continue" when the head asks for it, sends the body file in
// 1 MiB writes and reads the answer's head. Prints one JSON line: the
// milliseconds of the connection with its handshake, the wait for
// "100 Continue", the body, the answer, the whole, and the status code.
// The server's certificate is not verified (a loopback peer of our own).
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t k_io_piece = 1024 * 1024; // bytes per SSL_write / SSL_read call

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "put-probe: %s", what.c_str());
    if (auto e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        std::fprintf(stderr, ": %s", buf);
    }
    std::fprintf(stderr, "\n");
    std::exit(1);
}

double ms_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

using ctx_ptr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using ssl_ptr = std::unique_ptr<SSL, decltype(&SSL_free)>;

std::string read_file(const char* path) {
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) die(std::string("cannot open ") + path);
    std::string out;
    char buf[1 << 16];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) die(std::string("cannot read ") + path);
        if (n == 0) break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
}

void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads until the end of a head ("\r\n\r\n"); what follows it stays in `got`.
bool read_head(SSL* ssl, std::string& got, std::string& head) {
    for (;;) {
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = got.substr(0, end + 4);
            got.erase(0, end + 4);
            return true;
        }
        char buf[4096];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, std::size_t(n));
    }
}

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::uint64_t content_length(const std::string& head) {
    auto h = lower(head);
    auto at = h.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoull(h.c_str() + at + 17, nullptr, 10);
}

bool expects_continue(const std::string& head) {
    return lower(head).find("\r\nexpect: 100-continue") != std::string::npos;
}

void serve_one(SSL_CTX* ctx, int fd, std::vector<char>& piece) {
    no_delay(fd);
    ssl_ptr ssl(SSL_new(ctx), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    std::string got, head;
    if (SSL_accept(ssl.get()) == 1 && read_head(ssl.get(), got, head)) {
        if (expects_continue(head)) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            SSL_write(ssl.get(), go_on.data(), int(go_on.size()));
        }
        std::uint64_t left = content_length(head);
        left -= std::min<std::uint64_t>(left, got.size());
        while (left > 0) {
            int n = SSL_read(ssl.get(), piece.data(), int(std::min<std::uint64_t>(left, piece.size())));
            if (n <= 0) break;
            left -= std::uint64_t(n);
        }
        if (left == 0) {
            static constexpr std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            SSL_write(ssl.get(), ok.data(), int(ok.size()));
            SSL_shutdown(ssl.get());
        }
    }
    ::close(fd);
}

int sink(const char* cert, const char* key) {
    ctx_ptr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key, SSL_FILETYPE_PEM) != 1)
        die("server identity");
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0)
        die("listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("port %u\n", unsigned(ntohs(addr.sin_port)));
    std::fflush(stdout);
    std::vector<char> piece(k_io_piece);
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) serve_one(ctx.get(), fd, piece);
    }
}

int put(int port, const char* head_file, const char* body_file) {
    const std::string head = read_file(head_file);
    const std::string body = read_file(body_file);
    auto start = steady::now();
    ctx_ptr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) die("SSL_CTX_new");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    no_delay(fd);
    ssl_ptr ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    if (SSL_connect(ssl.get()) != 1) die("TLS handshake");
    auto connected = steady::now();
    if (SSL_write(ssl.get(), head.data(), int(head.size())) <= 0) die("write head");
    std::string got, answer;
    if (expects_continue(head)) {
        if (!read_head(ssl.get(), got, answer)) die("no answer to the head");
        if (answer.rfind("HTTP/1.1 100", 0) != 0) die("refused: " + answer.substr(0, answer.find("\r\n")));
    }
    auto go_on = steady::now();
    for (std::size_t off = 0; off < body.size();) {
        int n = SSL_write(ssl.get(), body.data() + off, int(std::min(k_io_piece, body.size() - off)));
        if (n <= 0) die("write body");
        off += std::size_t(n);
    }
    auto sent = steady::now();
    if (!read_head(ssl.get(), got, answer)) die("no answer to the body");
    auto end = steady::now();
    int status = std::atoi(answer.c_str() + std::min<std::size_t>(answer.size(), 9));
    std::printf("{\"connect_ms\":%.1f,\"continue_ms\":%.1f,\"body_ms\":%.1f,\"answer_ms\":%.1f,\"total_ms\":%.1f,"
                "\"status\":%d}\n",
                ms_between(start, connected), ms_between(connected, go_on), ms_between(go_on, sent),
                ms_between(sent, end), ms_between(start, end), status);
    SSL_shutdown(ssl.get());
    ::close(fd);
    return status == 200 ? 0 : 1;
}

[[noreturn]] void usage() {
    die("usage: zorvu_bench_put_probe sink --cert FILE --key FILE\n"
        "       zorvu_bench_put_probe put --port N --head FILE --body FILE");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    std::string_view mode = argv[1];
    const char *cert = nullptr, *key = nullptr, *head = nullptr, *body = nullptr;
    int port = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string_view a = argv[i];
        if (a == "--cert") cert = argv[i + 1];
        else if (a == "--key") key = argv[i + 1];
        else if (a == "--head") head = argv[i + 1];
        else if (a == "--body") body = argv[i + 1];
        else if (a == "--port") port = std::atoi(argv[i + 1]);
        else usage();
    }
    if (mode == "sink" && cert && key) return sink(cert, key);
    if (mode == "put" && port > 0 && head && body) return put(port, head, body);
    usage();
}
