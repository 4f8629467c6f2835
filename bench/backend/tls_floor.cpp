// Raw TLS 1.3 over loopback: one connection per run between two threads of
// this process, the bytes moved once in each direction with nothing but
// TLS in between. This is the floor the object store's transfers are
// compared with; benchmarks call it in the same run as their own figures.
//
//   zorvu_bench_tls_floor [--bytes N] [--runs N] [--cipher TLS13-SUITE] [--json]
//
// Prints the median of the runs in milliseconds for "upload" (client to
// server) and "download" (server to client), timed from both ends being
// connected to the receiver holding the last byte. The handshake is not
// timed. --cipher picks the TLS 1.3 suite (default: what OpenSSL's defaults
// agree on, as between curl and the backend).
//
// "upload into new memory" and "download into new memory" are the two once
// more, the receiver reading straight into a buffer of the whole size mapped
// for it (and unmapped after): what a receiver that keeps the bytes (a store
// that holds an object, a page that holds a file) pays, the first touch of
// that memory included. On a virtual machine whose host backs guest memory
// lazily (and takes back what the guest frees), that first touch can cost
// more than the transfer itself.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t k_io_piece = 1024 * 1024; // bytes per SSL_write / SSL_read call

struct options {
    std::uint64_t bytes = 50ull * 1024 * 1024;
    int runs = 5;
    std::string cipher;
    bool json = false;
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "tls-floor: %s", what.c_str());
    if (auto e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        std::fprintf(stderr, ": %s", buf);
    }
    std::fprintf(stderr, "\n");
    std::exit(1);
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(std::string(a) + " needs a value");
            return argv[++i];
        };
        if (a == "--bytes") {
            o.bytes = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a == "--runs") {
            o.runs = std::atoi(value().c_str());
        } else if (a == "--cipher") {
            o.cipher = value();
        } else if (a == "--json") {
            o.json = true;
        } else {
            die("usage: zorvu_bench_tls_floor [--bytes N] [--runs N] [--cipher TLS13-SUITE] [--json]");
        }
    }
    if (o.bytes == 0 || o.runs < 1) die("--bytes and --runs must be positive");
    return o;
}

using ctx_ptr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using ssl_ptr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// A throwaway P-256 key and self-signed certificate: the handshake is not
// timed, and the client does not verify a loopback peer of its own.
void use_ephemeral_identity(SSL_CTX* ctx) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) die("key generation");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    auto* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    if (!X509_sign(cert.get(), key.get(), EVP_sha256())) die("certificate");
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) die("identity");
}

ctx_ptr make_ctx(bool server, const options& o) {
    ctx_ptr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
    if (!ctx) die("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    if (!o.cipher.empty() && SSL_CTX_set_ciphersuites(ctx.get(), o.cipher.c_str()) != 1)
        die("unknown suite " + o.cipher);
    if (server) {
        use_ephemeral_identity(ctx.get());
        SSL_CTX_set_num_tickets(ctx.get(), 0);
    }
    return ctx;
}

int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
        die("listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void send_all(SSL* ssl, std::uint64_t bytes) {
    std::vector<unsigned char> piece(k_io_piece, 0x5a);
    while (bytes > 0) {
        int want = int(std::min<std::uint64_t>(bytes, piece.size()));
        int n = SSL_write(ssl, piece.data(), want);
        if (n <= 0) die("SSL_write");
        bytes -= std::uint64_t(n);
    }
}

void receive_all(SSL* ssl, std::uint64_t bytes) {
    std::vector<unsigned char> piece(k_io_piece);
    while (bytes > 0) {
        int n = SSL_read(ssl, piece.data(), int(std::min<std::uint64_t>(bytes, piece.size())));
        if (n <= 0) die("SSL_read");
        bytes -= std::uint64_t(n);
    }
}

// Reads `bytes` straight into a new mapping of that size, then unmaps it.
void receive_into_new_memory(SSL* ssl, std::uint64_t bytes) {
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) die("mmap");
    auto* out = static_cast<unsigned char*>(mapped);
    std::uint64_t got = 0;
    while (got < bytes) {
        int n = SSL_read(ssl, out + got, int(std::min<std::uint64_t>(bytes - got, k_io_piece)));
        if (n <= 0) die("SSL_read");
        got += std::uint64_t(n);
    }
    ::munmap(mapped, bytes);
}

enum class direction { upload, download, upload_into_new_memory, download_into_new_memory };

struct run_result {
    double ms = 0;
    std::string suite;
};

// One connection, the bytes moved in `way`.
run_result one_run(SSL_CTX* server_ctx, SSL_CTX* client_ctx, int listener, std::uint16_t port, std::uint64_t bytes,
                   direction way) {
    const bool upload = way == direction::upload || way == direction::upload_into_new_memory;
    const bool into_new_memory = way == direction::upload_into_new_memory || way == direction::download_into_new_memory;
    auto receive = [&](SSL* ssl) { into_new_memory ? receive_into_new_memory(ssl, bytes) : receive_all(ssl, bytes); };
    std::barrier connected(2);
    steady::time_point start, end;
    run_result r;
    std::thread server([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) die("accept");
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ssl_ptr ssl(SSL_new(server_ctx), SSL_free);
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) die("SSL_accept");
        connected.arrive_and_wait();
        if (upload) {
            receive(ssl.get());
            end = steady::now();
        } else {
            send_all(ssl.get(), bytes);
        }
        SSL_shutdown(ssl.get());
        ::close(fd);
    });
    int fd = connect_loopback(port);
    ssl_ptr ssl(SSL_new(client_ctx), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) die("SSL_connect");
    r.suite = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl.get()));
    connected.arrive_and_wait();
    start = steady::now();
    if (upload) {
        send_all(ssl.get(), bytes);
    } else {
        receive(ssl.get());
        end = steady::now();
    }
    server.join();
    SSL_shutdown(ssl.get());
    ::close(fd);
    r.ms = std::chrono::duration<double, std::milli>(end - start).count();
    return r;
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    auto o = parse(argc, argv);
    auto server_ctx = make_ctx(true, o);
    auto client_ctx = make_ctx(false, o);
    std::uint16_t port = 0;
    int listener = listen_loopback(port);
    std::vector<double> up, down, up_new, down_new;
    std::string suite;
    for (int i = 0; i < o.runs; ++i) {
        auto u = one_run(server_ctx.get(), client_ctx.get(), listener, port, o.bytes, direction::upload);
        auto d = one_run(server_ctx.get(), client_ctx.get(), listener, port, o.bytes, direction::download);
        auto un =
            one_run(server_ctx.get(), client_ctx.get(), listener, port, o.bytes, direction::upload_into_new_memory);
        auto dn =
            one_run(server_ctx.get(), client_ctx.get(), listener, port, o.bytes, direction::download_into_new_memory);
        up.push_back(u.ms);
        down.push_back(d.ms);
        up_new.push_back(un.ms);
        down_new.push_back(dn.ms);
        suite = u.suite;
    }
    ::close(listener);
    double up_ms = median(up), down_ms = median(down), up_new_ms = median(up_new), down_new_ms = median(down_new);
    auto mbps = [&](double ms) { return (double(o.bytes) / 1e6) / (ms / 1000); };
    if (o.json) {
        std::printf("{\"suite\":\"%s\",\"bytes\":%llu,\"runs\":%d,\"upload_ms\":%.1f,\"download_ms\":%.1f,"
                    "\"upload_new_memory_ms\":%.1f,\"download_new_memory_ms\":%.1f}\n",
                    suite.c_str(), static_cast<unsigned long long>(o.bytes), o.runs, up_ms, down_ms, up_new_ms,
                    down_new_ms);
    } else {
        std::printf("raw TLS 1.3 on loopback, %s, %llu bytes, median of %d\n", suite.c_str(),
                    static_cast<unsigned long long>(o.bytes), o.runs);
        std::printf("upload   (client to server)  %8.1f ms  %7.1f MB/s\n", up_ms, mbps(up_ms));
        std::printf("download (server to client)  %8.1f ms  %7.1f MB/s\n", down_ms, mbps(down_ms));
        std::printf("upload into new memory       %8.1f ms  %7.1f MB/s\n", up_new_ms, mbps(up_new_ms));
        std::printf("download into new memory     %8.1f ms  %7.1f MB/s\n", down_new_ms, mbps(down_new_ms));
    }
    return 0;
}
