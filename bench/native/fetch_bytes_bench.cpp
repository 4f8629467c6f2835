// 50 MB PUT and GET through the http plug-in's fetch_bytes route on the fake
// platform (the shell's scheme path with the body in a sealed memory file
// and the answer taken as a file, as the byte channel gives and takes
// them), against the local backend on a free port, beside the raw loopback
// TLS floor and the backend's own PUT time with a minimal client, all
// measured in the same rounds. Prints figures; passes or fails nothing.
//
//   zorvu_bench_fetch_bytes [--runs N] [--bytes N]
//
// Each round runs zorvu_bench_tls_floor once (suite TLS_AES_256_GCM_SHA384,
// what OpenSSL's defaults agree on between the backend and any client here),
// zorvu_bench_put_probe's PUT (the same signed head, the body in 1 MiB
// writes: what the server costs with a client as quick as the floor's),
// then the route's PUT and GET of a fresh key, and DELETEs the objects.
// Times are the whole exchange as the page sees it, from the request given
// to the shell to its answer on the main loop, connection and handshake
// included; the floor's are not (connected to last byte). The requests are
// signed for the endpoint of the build's profile and sent to the backend's
// real port (the client's connect-to setting, as in the tests).
#include "lib/context.hpp"
#include "lib/run.hpp"

#include "shell/core/app.hpp"
#include "shell/platform/fake/fake_platform.hpp"
#include "shell/plugins/http/http_plugin.hpp"
#include "shell/plugins/http/url.hpp"

#include "support/ipc_route.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using steady = std::chrono::steady_clock;
using json = nlohmann::json;

// The backend this run started, ended by die() too.
pid_t g_backend = 0;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "fetch-bytes bench: %s\n", what.c_str());
    if (g_backend > 0) ::kill(g_backend, SIGTERM);
    std::exit(1);
}

double ms_since(steady::time_point t) { return std::chrono::duration<double, std::milli>(steady::now() - t).count(); }

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// VITE_NAME=value lines of a settings file.
std::map<std::string, std::string> settings_of(const std::filesystem::path& p) {
    std::map<std::string, std::string> out;
    std::istringstream lines(read_text(p));
    static const std::regex line_form(R"(^\s*([A-Z0-9_]+)\s*=\s*(.*?)\s*$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, line_form)) out[m[1]] = m[2];
    }
    return out;
}

// Runs a program to its end; its standard output.
std::string run_program(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot run " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
    return out;
}

// The local backend on a free port with a data dir of its own.
struct backend {
    pid_t pid = 0;
    int port = 0;

    backend(const std::filesystem::path& data_dir, const std::string& anon_key) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        const std::string bin = ZORVU_BENCH_BACKEND, dir = data_dir.string();
        const char* argv[] = {bin.c_str(),  "--port",         "0",    "--data-dir", dir.c_str(),
                              "--anon-key", anon_key.c_str(), nullptr};
        if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            die("cannot start " + bin);
        g_backend = pid;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        std::string out;
        char buf[1024];
        static const std::regex listening(R"(listening on https://localhost:(\d+))");
        std::smatch m;
        while (!std::regex_search(out, m, listening)) {
            const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
            if (n <= 0) die("the backend did not start: " + out);
            out.append(buf, static_cast<std::size_t>(n));
        }
        port = std::stoi(m[1]);
        // Its later output is not read: it goes nowhere.
        ::close(pipe_fds[0]);
    }
    ~backend() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

std::string hex(const unsigned char* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string sha256_hex(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return hex(d, sizeof d);
}

std::string hmac(const std::string& key, const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), d, &n);
    return std::string(reinterpret_cast<char*>(d), n);
}

struct credentials {
    std::string access_key, secret_key, region;
};

// SigV4 headers (x-amz-date, x-amz-content-sha256, Authorization) for an
// object request with an unsigned payload, as the front end signs them.
std::vector<std::pair<std::string, std::string>> signed_headers(const credentials& c, const std::string& method,
                                                                const std::string& host, const std::string& path) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char amz_date[32];
    std::strftime(amz_date, sizeof amz_date, "%Y%m%dT%H%M%SZ", &tm);
    const std::string date(amz_date, 8);
    const std::string canonical = method + "\n" + path + "\n\nhost:" + host +
                                  "\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:" + amz_date +
                                  "\n\nhost;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD";
    const std::string scope = date + "/" + c.region + "/s3/aws4_request";
    const std::string to_sign =
        std::string("AWS4-HMAC-SHA256\n") + amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
    const std::string key = hmac(hmac(hmac(hmac("AWS4" + c.secret_key, date), c.region), "s3"), "aws4_request");
    const std::string signature = hmac(key, to_sign);
    return {{"x-amz-date", amz_date},
            {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
            {"Authorization", "AWS4-HMAC-SHA256 Credential=" + c.access_key + "/" + scope +
                                  ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                                  hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size())}};
}

// The backend's own GET: a minimal client (no certificate check, a loopback
// peer of our own) that sends the signed head and reads the answer in
// 1 MiB reads, dropping the bytes, as the floor's receiver does. The
// milliseconds from the connection's start to the last byte.
double minimal_get(int port, const std::string& head, std::uint64_t body_size) {
    const auto t = steady::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (SSL_connect(ssl) != 1 || SSL_write(ssl, head.data(), static_cast<int>(head.size())) <= 0) die("minimal GET");
    std::vector<char> piece(1024 * 1024);
    std::string got;
    std::size_t end = std::string::npos;
    std::uint64_t body = 0;
    while (end == std::string::npos) {
        const int n = SSL_read(ssl, piece.data(), static_cast<int>(piece.size()));
        if (n <= 0) die("minimal GET: no answer");
        got.append(piece.data(), static_cast<std::size_t>(n));
        end = got.find("\r\n\r\n");
    }
    if (got.rfind("HTTP/1.1 200", 0) != 0) die("minimal GET: " + got.substr(0, got.find("\r\n")));
    body = got.size() - end - 4;
    while (body < body_size) {
        const int n = SSL_read(ssl, piece.data(), static_cast<int>(piece.size()));
        if (n <= 0) die("minimal GET: cut off");
        body += static_cast<std::uint64_t>(n);
    }
    const double ms = ms_since(t);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return ms;
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

struct program {
    std::unique_ptr<shell::app> app;
    shell::fake::platform* fake = nullptr;

    program() {
        auto ctx = zorvu::build_context(zorvu::built_in_data());
        if (!ctx) die(ctx.err().message);
        auto platform = std::make_unique<shell::fake::platform>();
        fake = platform.get();
        auto built = zorvu::make_builder().build(std::move(*ctx), std::move(platform));
        if (!built) die(built.err().message);
        app = std::move(*built);
        if (auto r = app->launch(); !r) die(r.err().message);
        for (const auto& w : app->windows()) (void)w->load_page();
    }

    // One fetch_bytes call of the send window, timed from the request to
    // its answer on the main loop: the status of the upstream and the bytes
    // after the head.
    struct answer {
        double ms = 0;
        unsigned status = 0;
        std::uint64_t body_size = 0;
        shell::binary_body bytes;
    };
    answer fetch(const json& args, shell::binary_body body) {
        auto w = fake->window("send");
        shell::scheme_request request{
            "POST", zorvu::testing::binary_route("plugin:http|fetch_bytes", args), std::move(body), {}, true};
        request.headers.emplace_back("Zorvu-Bridge-Key", w.state().options.bridge_key);
        std::optional<shell::scheme_response> done;
        const auto t = steady::now();
        w.state().host->on_scheme_request(std::move(request), [&](shell::scheme_response r) { done = std::move(r); });
        if (!fake->run_until([&] { return done.has_value(); }, std::chrono::seconds(120))) die("no answer");
        answer out;
        out.ms = ms_since(t);
        if (done->status != 200) die("the route failed: " + std::string(done->body.begin(), done->body.end()));
        out.bytes = done->body_file ? std::move(*done->body_file) : shell::binary_body(std::move(done->body));
        std::uint8_t head[16];
        if (out.bytes.size() < 16 || ::pread(out.bytes.source().file(), head, 16, 0) != 16) die("no head");
        for (int i = 0; i < 4; ++i) out.status |= static_cast<unsigned>(head[i]) << (8 * i);
        out.body_size = out.bytes.size() - 16;
        return out;
    }
};

} // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::uint64_t size = 50ull * 1000 * 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (a == "--bytes" && i + 1 < argc) size = std::strtoull(argv[++i], nullptr, 10);
        else die("usage: zorvu_bench_fetch_bytes [--runs N] [--bytes N]");
    }
    if (runs < 1 || size == 0) die("--runs and --bytes must be positive");

    std::string pattern = (std::filesystem::temp_directory_path() / "zorvu-bench-fetch.XXXXXX").string();
    if (!mkdtemp(pattern.data())) die("mkdtemp");
    const std::filesystem::path work = pattern;
    const auto profile = settings_of(ZORVU_BENCH_PROFILE_FILE);
    const backend server(work / "data", profile.at("VITE_SUPABASE_ANON_KEY"));
    const auto keys = settings_of(work / "data" / "bucket-credentials.env");
    const credentials creds{keys.at("VITE_BUCKET_ACCESS_KEY"), keys.at("VITE_BUCKET_SECRET_KEY"),
                            profile.at("VITE_BUCKET_REGION")};
    const std::string endpoint = profile.at("VITE_BUCKET_ENDPOINT");
    const auto ep = shell::plugins::http::parse_https_url(endpoint);
    if (!ep) die("the profile's endpoint is not an https URL: " + endpoint);

    // The body: random bytes in a file for the probe, and in a sealed memory
    // file for the route, as the web process hands it on.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::mt19937_64 random(11);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const auto v = random();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(work / "source.bin", std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    shell::unique_fd memory(::memfd_create("bench-body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (shell::write_all(memory.get(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) !=
        0)
        die("memory file");
    ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    const auto body = shell::binary_body::in_file(std::move(memory), size);

    program p;
    auto* http = p.app->plugin<shell::plugins::http_plugin>();
    http->set_client_options({"", "127.0.0.1", static_cast<std::uint16_t>(server.port)});

    const std::string probe_host = "localhost:" + std::to_string(server.port);
    std::vector<double> floor_up, floor_down, probe_put, probe_get, route_put, route_get, put_ratio, put_probe_ratio,
        get_ratio, get_probe_ratio;
    for (int round = 0; round < runs; ++round) {
        const json floor =
            json::parse(run_program({ZORVU_BENCH_TLS_FLOOR, "--runs", "1", "--bytes", std::to_string(size), "--cipher",
                                     "TLS_AES_256_GCM_SHA384", "--json"}));
        const double up = floor.at("upload_ms").get<double>(), down = floor.at("download_ms").get<double>();

        // The backend's own PUT, with a minimal client.
        const std::string probe_path = ep->path + "/transfers/bench/" + std::to_string(round) + "-probe.enc";
        std::string head = "PUT " + probe_path + " HTTP/1.1\r\nhost: " + probe_host + "\r\n";
        for (const auto& [k, v] : signed_headers(creds, "PUT", probe_host, probe_path)) head += k + ": " + v + "\r\n";
        head += "content-length: " + std::to_string(size) + "\r\n\r\n";
        std::ofstream(work / "head.txt", std::ios::binary) << head;
        const json probe =
            json::parse(run_program({ZORVU_BENCH_PUT_PROBE, "put", "--port", std::to_string(server.port), "--head",
                                     (work / "head.txt").string(), "--body", (work / "source.bin").string()}));
        const double probe_ms = probe.at("total_ms").get<double>();

        // The route: PUT, then GET of the same object.
        const std::string path = ep->path + "/transfers/bench/" + std::to_string(round) + "-route.enc";
        const std::string url = "https://" + ep->authority() + path;
        json headers = json::array();
        for (const auto& [k, v] : signed_headers(creds, "PUT", ep->authority(), path)) headers.push_back({k, v});
        const auto put = p.fetch({{"url", url}, {"method", "PUT"}, {"headers", headers}}, body);
        if (put.status != 200) die("PUT answered " + std::to_string(put.status));
        headers = json::array();
        for (const auto& [k, v] : signed_headers(creds, "GET", ep->authority(), path)) headers.push_back({k, v});
        auto get = p.fetch({{"url", url}, {"method", "GET"}, {"headers", headers}}, {});
        std::string get_head = "GET " + path + " HTTP/1.1\r\nhost: " + probe_host + "\r\n";
        for (const auto& [k, v] : signed_headers(creds, "GET", probe_host, path)) get_head += k + ": " + v + "\r\n";
        const double minimal_get_ms = minimal_get(server.port, get_head + "\r\n", size);
        if (get.status != 200 || get.body_size != size) die("GET answered " + std::to_string(get.status));
        if (round == 0) {
            std::string got(static_cast<std::size_t>(size), '\0');
            if (::pread(get.bytes.source().file(), got.data(), got.size(), 16) != static_cast<ssize_t>(got.size()) ||
                got != bytes)
                die("GET gave other bytes than were PUT");
        }
        get.bytes = shell::binary_body();
        for (const auto* name : {"-probe.enc", "-route.enc"}) {
            const std::string gone = ep->path + "/transfers/bench/" + std::to_string(round) + name;
            headers = json::array();
            for (const auto& [k, v] : signed_headers(creds, "DELETE", ep->authority(), gone)) headers.push_back({k, v});
            (void)p.fetch({{"url", "https://" + ep->authority() + gone}, {"method", "DELETE"}, {"headers", headers}},
                          {});
        }

        floor_up.push_back(up);
        floor_down.push_back(down);
        probe_put.push_back(probe_ms);
        route_put.push_back(put.ms);
        route_get.push_back(get.ms);
        put_ratio.push_back(put.ms / up);
        put_probe_ratio.push_back(put.ms / probe_ms);
        get_ratio.push_back(get.ms / down);
        probe_get.push_back(minimal_get_ms);
        get_probe_ratio.push_back(get.ms / minimal_get_ms);
        std::printf(
            "round %d: floor %.1f / %.1f ms, backend PUT %.1f ms, GET %.1f ms, route PUT %.1f ms, GET %.1f ms\n", round,
            up, down, probe_ms, minimal_get_ms, put.ms, get.ms);
    }

    const auto mbps = [&](double ms) { return static_cast<double>(size) / 1e6 / (ms / 1000); };
    char load[64] = {};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(load, sizeof load, f)) load[0] = 0;
        std::fclose(f);
    }
    std::string load_text(load);
    load_text = load_text.substr(0, load_text.find(' ', load_text.find(' ', load_text.find(' ') + 1) + 1));
    std::printf("object %llu bytes, %d rounds, medians; load %s\n", static_cast<unsigned long long>(size), runs,
                load_text.c_str());
    std::printf("%-40s %8.1f ms %7.1f MB/s\n", "TLS floor upload (TLS_AES_256_GCM_SHA384)", median(floor_up),
                mbps(median(floor_up)));
    std::printf("%-40s %8.1f ms %7.1f MB/s\n", "TLS floor download", median(floor_down), mbps(median(floor_down)));
    std::printf("%-40s %8.1f ms %7.1f MB/s\n", "backend PUT, minimal client", median(probe_put),
                mbps(median(probe_put)));
    std::printf("%-40s %8.1f ms %7.1f MB/s\n", "backend GET, minimal client", median(probe_get),
                mbps(median(probe_get)));
    std::printf("%-40s %8.1f ms %7.1f MB/s  %.2f x floor, %.2f x backend PUT\n", "fetch_bytes PUT", median(route_put),
                mbps(median(route_put)), median(put_ratio), median(put_probe_ratio));
    std::printf("%-40s %8.1f ms %7.1f MB/s  %.2f x floor, %.2f x backend GET\n",
                "fetch_bytes GET (answer in a memory file)", median(route_get), mbps(median(route_get)),
                median(get_ratio), median(get_probe_ratio));
    std::printf("ratios: median over rounds of each figure against the same round's\n");
    p.app.reset();
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return 0;
}
