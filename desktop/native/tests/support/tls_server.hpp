#pragma once

// A small HTTPS server of a test's own on 127.0.0.1: certificates made for
// the test (a CA whose PEM file the client is told to trust, and a server
// certificate it signed for the names asked for, or one of a CA nobody
// trusts), every accepted connection counted, and each connection handed
// to the test's handler on a thread of its own, which reads the request and
// writes whatever answer (or non-answer) the test wants.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zorvu::testing {

using evp_key_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// A P-256 key and a certificate for `names` (DNS names, or IP addresses),
// signed by `issuer` (self-signed without one; a CA when `ca`).
struct test_identity {
    evp_key_ptr key{nullptr, EVP_PKEY_free};
    x509_ptr cert{nullptr, X509_free};

    static test_identity make(const std::string& common_name, const std::vector<std::string>& names, bool ca,
                              const test_identity* issuer) {
        test_identity out;
        out.key.reset(EVP_EC_gen("P-256"));
        out.cert.reset(X509_new());
        if (!out.key || !out.cert) throw std::runtime_error("test certificate: no key");
        X509* c = out.cert.get();
        X509_set_version(c, 2);
        static std::atomic<long> serial{1};
        ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
        X509_gmtime_adj(X509_getm_notBefore(c), -60);
        X509_gmtime_adj(X509_getm_notAfter(c), 3600);
        X509_set_pubkey(c, out.key.get());
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
        X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : c, c, nullptr, nullptr, 0);
        auto add = [&](int nid, const std::string& value) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            if (!ext) throw std::runtime_error("test certificate: extension " + value);
            X509_add_ext(c, ext, -1);
            X509_EXTENSION_free(ext);
        };
        add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
        if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
        if (!names.empty()) {
            std::string san;
            for (const auto& n : names) {
                in6_addr any{};
                const bool ip =
                    ::inet_pton(AF_INET, n.c_str(), &any) == 1 || ::inet_pton(AF_INET6, n.c_str(), &any) == 1;
                san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
            }
            add(NID_subject_alt_name, san);
        }
        if (!X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()))
            throw std::runtime_error("test certificate: signing");
        return out;
    }
};

struct received_request {
    std::string head; // request line and fields, up to and with the empty line
    std::string body; // Content-Length bytes of it
};

// One accepted connection, TLS done; blocking calls.
class tls_peer {
public:
    tls_peer(SSL* ssl, int fd, const std::atomic<bool>& stopping) : m_ssl(ssl), m_fd(fd), m_stopping(stopping) {}

    // The request's head and a body of its Content-Length (with `body`),
    // or nothing when the client went first.
    std::optional<received_request> read_request(bool body = true) {
        received_request out;
        std::string data;
        char piece[64 * 1024];
        std::size_t end = std::string::npos;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            const int n = SSL_read(m_ssl, piece, sizeof piece);
            if (n <= 0) return std::nullopt;
            data.append(piece, static_cast<std::size_t>(n));
        }
        out.head = data.substr(0, end + 4);
        std::size_t length = 0;
        if (const auto at = lowered(out.head).find("\r\ncontent-length:"); at != std::string::npos)
            length = std::strtoull(out.head.c_str() + at + 17, nullptr, 10);
        out.body = data.substr(end + 4);
        while (body && out.body.size() < length) {
            const int n = SSL_read(m_ssl, piece, sizeof piece);
            if (n <= 0) return std::nullopt;
            out.body.append(piece, static_cast<std::size_t>(n));
        }
        return out;
    }

    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const int n =
                SSL_write(m_ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ends the connection: a TLS close, then the socket's.
    void close() {
        SSL_shutdown(m_ssl);
        ::shutdown(m_fd, SHUT_RDWR);
    }

    // Ends its side of the connection and takes whatever the client still
    // sends, until it closes too (at most 5 s), as a server that answered
    // early does.
    void close_after_client() {
        SSL_shutdown(m_ssl);
        ::shutdown(m_fd, SHUT_WR);
        char piece[64 * 1024];
        for (int i = 0; i < 250 && !m_stopping; ++i) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && ::recv(m_fd, piece, sizeof piece, 0) <= 0) return;
        }
    }

    // Holds the connection open, saying nothing, until the client goes or
    // the server stops.
    void stall() {
        while (!m_stopping) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char c;
                if (::recv(m_fd, &c, 1, MSG_PEEK) <= 0) return;
                if (SSL_read(m_ssl, &c, 1) <= 0) return;
            }
        }
    }

private:
    static std::string lowered(std::string s) {
        for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return s;
    }

    SSL* m_ssl;
    int m_fd;
    const std::atomic<bool>& m_stopping;
};

class tls_test_server {
public:
    using handler = std::function<void(tls_peer&)>;
    struct options {
        std::vector<std::string> names{"localhost", "127.0.0.1"};
        bool trusted = true; // signed by the CA of trust_file(), else by one of its own
        bool tls = true;     // false: a plain TCP listener (counts, then closes)
    };

    explicit tls_test_server(handler h) : tls_test_server(std::move(h), options{}) {}
    tls_test_server(handler h, options o) : m_handler(std::move(h)), m_tls(o.tls) {
        m_ca = test_identity::make("Zorvu test CA", {}, true, nullptr);
        m_other_ca = test_identity::make("Someone else's CA", {}, true, nullptr);
        m_leaf = test_identity::make("zorvu test server", o.names, false, o.trusted ? &m_ca : &m_other_ca);
        char pattern[] = "/tmp/zorvu-test-ca.XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd < 0) throw std::runtime_error("test CA file");
        m_trust_file = pattern;
        FILE* f = ::fdopen(fd, "w");
        PEM_write_X509(f, m_ca.cert.get());
        std::fclose(f);

        m_ctx.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(m_ctx.get(), m_leaf.cert.get());
        SSL_CTX_use_PrivateKey(m_ctx.get(), m_leaf.key.get());
        SSL_CTX_set_num_tickets(m_ctx.get(), 0);

        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listener, 16) != 0)
            throw std::runtime_error("test server: listen");
        socklen_t len = sizeof addr;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_accepter = std::thread([this] { accept_loop(); });
    }

    ~tls_test_server() {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_accepter.join();
        std::vector<std::thread> sessions;
        {
            std::lock_guard lock(m_mutex);
            sessions.swap(m_sessions);
        }
        for (auto& t : sessions) t.join();
        ::close(m_listener);
        ::unlink(m_trust_file.c_str());
    }

    std::uint16_t port() const { return m_port; }
    int connections() const { return m_connections; }
    const std::string& trust_file() const { return m_trust_file; }

private:
    void accept_loop() {
        while (!m_stopping) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++m_connections;
            std::lock_guard lock(m_mutex);
            m_sessions.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        // A write to a client that left fails instead of ending the tests.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!m_tls) {
            ::close(fd);
            return;
        }
        SSL* ssl = SSL_new(m_ctx.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            tls_peer peer(ssl, fd, m_stopping);
            m_handler(peer);
        }
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
    }

    handler m_handler;
    bool m_tls;
    test_identity m_ca, m_other_ca, m_leaf;
    std::string m_trust_file;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> m_ctx{nullptr, SSL_CTX_free};
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::vector<std::thread> m_sessions;
    std::thread m_accepter;
};

} // namespace zorvu::testing
