// plugin:http|fetch_bytes: the refusals (none opens a connection), and
// exchanges with an HTTPS server of the test's own (support/tls_server.hpp)
// that the client is told to trust and to connect to in place of the object
// store's endpoint, which the command's scope admits.
#include "temp_desktop.hpp"

#include "shell/ground/answer_sink.hpp"
#include "shell/plugins/http/client.hpp"
#include "shell/plugins/http/http_plugin.hpp"
#include "shell/plugins/http/url.hpp"
#include "support/tls_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace {

using json = nlohmann::json;
using zorvu::testing::binary_route;
using zorvu::testing::received_request;
using zorvu::testing::text_of;
using zorvu::testing::tls_peer;
using zorvu::testing::tls_test_server;

// The endpoint comes from the build as a macro. Both strings are initialised in the order they
// stand in here, so k_object has to stay below k_endpoint, which it is built from.
const std::string k_endpoint = ZORVU_BUCKET_ENDPOINT;
const std::string k_object = k_endpoint + "/transfers/u1/file.enc";

// [[name, value], ...] as the page sends headers.
json pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
    // Starting from json::array() keeps an empty list an empty array, not null. The inner
    // json::array is spelled out as well, since nlohmann's brace rules can turn a list of string
    // pairs into an object, which would lose the order and any repeated name.
    json out = json::array();
    for (const auto& [k, v] : list) out.push_back(json::array({k, v}));
    return out;
}

// The same n and seed give the same bytes on each run, because mt19937's sequence is fixed by the
// standard, so a failure can be repeated. Each byte is the low eight bits of one draw; NUL, CR and
// LF turn up in the large bodies, which would expose code that treats a body as text.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::mt19937 random(seed);
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

// A sealed memory file holding `bytes`, as the web process sends a body.
shell::binary_body memory_file_body(const std::string& bytes) {
    // MFD_ALLOW_SEALING is needed for the seals to be accepted later. The order matters too: the
    // bytes go in first, because a write after F_SEAL_WRITE fails.
    shell::unique_fd fd(::memfd_create("body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    (void)!::write(fd.get(), bytes.data(), bytes.size());
    ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    return shell::binary_body::in_file(std::move(fd), bytes.size());
}

// What a call answered: the status of the route (200 when the upstream
// answered), the upstream's status from the head, the body after it, and
// the route's error text.
struct outcome {
    // Zero stands for a call that never answered: `call` hands back a default outcome then, and no
    // expected status equals it.
    int route_status = 0;
    unsigned status = 0;
    std::string body;
    std::string error;
    // True when bytes 4 to 15 of the head are all zero; it stays false for an error answer, which
    // has no head.
    bool head_zeros = false;
    // True when the answer came as a file that can no longer be written, shrunk or grown.
    bool sealed_file = false;
};

// Takes a route's answer apart. A 200 answer is a 16-byte head followed by the upstream's body:
// bytes 0 to 3 hold the upstream's status, lowest byte first, and bytes 4 to 15 are expected to be
// zero. Other answers are the error text alone. The bytes may come in memory or in a file, and
// both are read the same way from here on.
outcome outcome_of(shell::scheme_response r) {
    outcome out;
    out.route_status = r.status;
    std::vector<std::uint8_t> bytes = std::move(r.body);
    if (r.body_file) {
        // F_GET_SEALS gives -1 for a file that cannot be sealed. The sign has to be tested before
        // the mask, since -1 has all its bits set and would otherwise pass as fully sealed.
        const int seals = ::fcntl(r.body_file->source().file(), F_GET_SEALS);
        out.sealed_file = seals >= 0 && (seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW)) ==
                                            (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
        // When there is a file, its contents replace whatever was taken from r.body.
        bytes = *r.body_file->copy_bytes();
    }
    if (r.status != 200) {
        out.error = text_of(bytes);
        return out;
    }
    // Guards the fixed offsets below, which would run past the end of a shorter answer.
    // route_status stays 200 here, so the text put in `error` is what tells a reader of the failed
    // test what came.
    if (bytes.size() < 16) {
        out.error = "(an answer of " + std::to_string(bytes.size()) + " bytes)";
        return out;
    }
    // A status of 404 is 0x0194 and arrives as 0x94, 0x01, 0, 0: 0x94 | 0x01 << 8 gives 148 + 256
    // = 404.
    for (int i = 0; i < 4; ++i) out.status |= static_cast<unsigned>(bytes[i]) << (8 * i);
    out.head_zeros = std::all_of(bytes.begin() + 4, bytes.begin() + 16, [](std::uint8_t b) { return b == 0; });
    out.body.assign(bytes.begin() + 16, bytes.end());
    return out;
}

// Fixture for the calls. A test makes its server, points the client at it with `use`, and then
// goes through `call`, which waits for the answer, or `start`, which does not. `use` has to come
// first, as it is what leads the client to the test's server.
class fetch_bytes_test : public ::testing::Test {
protected:
    // Declared before `f`, which is made from it: members are built in this order and destroyed in
    // the reverse one, so the desktop outlives the app.
    zorvu::testing::temp_desktop desk;
    zorvu::testing::fake_app f = desk.app();

    shell::plugins::http_plugin& plugin() { return *f.app->plugin<shell::plugins::http_plugin>(); }

    // Points the client at `server` (trusting its CA) in place of the
    // endpoint's host.
    void use(const tls_test_server& server, std::uint64_t body_limit = shell::plugins::http::k_max_answer_body) {
        // The URL in a call stays that of the endpoint; just the address and port connected to are
        // replaced. The Host header and the name looked for in the certificate therefore still
        // follow the URL.
        plugin().set_client_options({server.trust_file(), "127.0.0.1", server.port(), body_limit});
    }

    // Starts one call without waiting; `done` is set on the main loop.
    void start(const json& args, std::optional<shell::binary_body> body, bool file_answers,
               std::optional<shell::scheme_response>& done, const std::string& label = "send") {
        // The window decides whether the command is allowed, so the label is part of what a test
        // checks; "send" is one that is admitted.
        auto w = f.fake->window(label);
        shell::scheme_request request{"POST",
                                      binary_route("plugin:http|fetch_bytes", args),
                                      body ? std::move(body) : shell::binary_body{},
                                      {},
                                      file_answers};
        // The key is read from the state of the same window that the request is handed to, so the
        // request matches the window named by `label`.
        request.headers.emplace_back("Zorvu-Bridge-Key", w.state().options.bridge_key);
        // `done` is captured by reference and written when the answer comes, so it must stay alive
        // and in place until then.
        w.state().host->on_scheme_request(std::move(request),
                                          [&done](shell::scheme_response r) { done = std::move(r); });
    }

    // Starts a call and runs the main loop until the answer has come, since that is where it is
    // delivered. After 20 seconds without one the expectation fails and an empty outcome is
    // returned, so that the caller's own comparisons fail instead of an empty optional being read.
    outcome call(const json& args, std::optional<shell::binary_body> body = std::nullopt, bool file_answers = false,
                 const std::string& label = "send") {
        std::optional<shell::scheme_response> done;
        start(args, std::move(body), file_answers, done, label);
        // The 20 seconds lie above the longest timeoutMs a test passes, 10000, so a call's own
        // timeout shows up as its answer and not as "no answer".
        EXPECT_TRUE(f.fake->run_until([&] { return done.has_value(); }, std::chrono::seconds(20))) << "no answer";
        return done ? outcome_of(std::move(*done)) : outcome{};
    }
};

// --- refused before any connection --------------------------------------------

struct refusal_case {
    // Becomes part of the test's name, so it must be unique among the cases and made of letters,
    // digits and underscores.
    const char* name;
    json args;
    const char* body; // nullptr: none
    int status;
    // The whole error text, compared for equality and not as a part of it.
    std::string text;
};

// Builds the text expected when an argument is refused: the key in backquotes, the command, then
// the reason. Scope refusals have another form and do not go through here.
std::string invalid(const char* key, const std::string& reason) {
    return std::string("invalid args `") + key + "` for command `plugin:http|fetch_bytes`: " + reason;
}

// The table falls into two kinds: 400 for arguments that are malformed, 403 for a well-formed URL
// outside the scope. It is a function-local static, built on the first call, so the reference
// returned stays valid for the whole run.
const std::vector<refusal_case>& refusal_cases() {
    const std::string other_port = "https://localhost:1/storage/v1/s3/transfers/x";
    // Cases about the method, the body, the headers or the timeout use k_object, which is in
    // scope, so the refusal cannot come from the URL. Scope errors quote the URL as it was given,
    // although dot segments, plain or escaped as %2e in either case, are resolved before it is
    // judged. The method "head" is reported as HEAD, while a header name keeps the page's
    // spelling. The NUL case needs std::string("1\0", 2), because a plain literal would end at the
    // NUL.
    static const std::vector<refusal_case> cases{
        {"plain_http",
         {{"url", "http://localhost:47443/storage/v1/s3/transfers/x"}, {"method", "GET"}},
         nullptr,
         400,
         invalid("url",
                 "expected an https URL with a host, found \"http://localhost:47443/storage/v1/s3/transfers/x\"")},
        {"no_host",
         {{"url", "https:///storage/v1/s3/x"}, {"method", "GET"}},
         nullptr,
         400,
         invalid("url", "expected an https URL with a host, found \"https:///storage/v1/s3/x\"")},
        {"user_info",
         {{"url", "https://me@localhost:47443/storage/v1/s3/transfers/x"}, {"method", "GET"}},
         nullptr,
         400,
         invalid("url",
                 "expected an https URL with a host, found \"https://me@localhost:47443/storage/v1/s3/transfers/x\"")},
        {"other_port",
         {{"url", other_port}, {"method", "GET"}},
         nullptr,
         403,
         "url not allowed on the configured scope: " + other_port},
        {"the_endpoint_itself",
         {{"url", k_endpoint}, {"method", "GET"}},
         nullptr,
         403,
         "url not allowed on the configured scope: " + k_endpoint},
        {"out_by_dot_dot",
         {{"url", k_endpoint + "/../../../api/devices"}, {"method", "GET"}},
         nullptr,
         403,
         "url not allowed on the configured scope: " + k_endpoint + "/../../../api/devices"},
        {"out_by_escaped_dots",
         {{"url", k_endpoint + "/%2e%2E/%2E./x"}, {"method", "GET"}},
         nullptr,
         403,
         "url not allowed on the configured scope: " + k_endpoint + "/%2e%2E/%2E./x"},
        {"a_longer_segment",
         {{"url", k_endpoint + "-other/x"}, {"method", "GET"}},
         nullptr,
         403,
         "url not allowed on the configured scope: " + k_endpoint + "-other/x"},
        {"unknown_method",
         {{"url", k_object}, {"method", "PATCH"}},
         nullptr,
         400,
         invalid("method", "expected GET, HEAD, PUT, POST or DELETE, found \"PATCH\"")},
        {"no_method", {{"url", k_object}}, nullptr, 400, invalid("method", "missing required key method")},
        {"body_with_get",
         {{"url", k_object}, {"method", "GET"}},
         "x",
         400,
         invalid("method", "a GET request takes no body")},
        {"body_with_head",
         {{"url", k_object}, {"method", "head"}},
         "x",
         400,
         invalid("method", "a HEAD request takes no body")},
        {"body_with_delete",
         {{"url", k_object}, {"method", "DELETE"}},
         "x",
         400,
         invalid("method", "a DELETE request takes no body")},
        {"header_name_not_a_token",
         {{"url", k_object}, {"method", "GET"}, {"headers", pairs({{"x-a b", "1"}})}},
         nullptr,
         400,
         invalid("headers", "a header name must be an HTTP token, found \"x-a b\"")},
        {"header_value_with_lf",
         {{"url", k_object}, {"method", "GET"}, {"headers", pairs({{"x-a", "1\nHost: elsewhere"}})}},
         nullptr,
         400,
         invalid("headers", "the value of header x-a holds CR, LF or NUL")},
        {"header_value_with_cr",
         {{"url", k_object}, {"method", "GET"}, {"headers", pairs({{"x-a", "1\r"}})}},
         nullptr,
         400,
         invalid("headers", "the value of header x-a holds CR, LF or NUL")},
        {"header_value_with_nul",
         {{"url", k_object}, {"method", "GET"}, {"headers", pairs({{"x-a", std::string("1\0", 2)}})}},
         nullptr,
         400,
         invalid("headers", "the value of header x-a holds CR, LF or NUL")},
        {"host_header",
         {{"url", k_object}, {"method", "GET"}, {"headers", pairs({{"Host", "elsewhere"}})}},
         nullptr,
         400,
         invalid("headers", "header Host is set by the client, not by the page")},
        {"content_length_header",
         {{"url", k_object}, {"method", "PUT"}, {"headers", pairs({{"content-length", "1"}})}},
         nullptr,
         400,
         invalid("headers", "header content-length is set by the client, not by the page")},
        {"transfer_encoding_header",
         {{"url", k_object}, {"method", "PUT"}, {"headers", pairs({{"Transfer-Encoding", "chunked"}})}},
         nullptr,
         400,
         invalid("headers", "header Transfer-Encoding is set by the client, not by the page")},
        {"expect_header",
         {{"url", k_object}, {"method", "PUT"}, {"headers", pairs({{"Expect", "100-continue"}})}},
         nullptr,
         400,
         invalid("headers", "header Expect is set by the client, not by the page")},
        {"proxy_header",
         {{"url", k_object}, {"method", "GET"}, {"headers", pairs({{"Proxy-Authorization", "Basic x"}})}},
         nullptr,
         400,
         invalid("headers", "header Proxy-Authorization is set by the client, not by the page")},
        {"headers_not_pairs",
         {{"url", k_object}, {"method", "GET"}, {"headers", json::array({json::array({"x-a"})})}},
         nullptr,
         400,
         invalid("headers", "expected an array of [name, value] pairs, found [\"x-a\"]")},
        {"timeout_not_positive",
         {{"url", k_object}, {"method", "GET"}, {"timeoutMs", 0}},
         nullptr,
         400,
         invalid("timeoutMs", "expected a positive integer of milliseconds, found 0")},
    };
    return cases;
}

class fetch_bytes_refusal_test : public fetch_bytes_test, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(fetch_bytes_refusal_test, is_refused_without_a_connection) {
    // Counting connections needs no TLS and no answer, so the listener does neither. `use` directs
    // the client to it, which means that an attempt to connect would be counted here.
    tls_test_server listener([](tls_peer&) {}, {.tls = false});
    use(listener);
    const auto& c = GetParam();
    std::optional<shell::binary_body> body;
    // A null body leaves the optional empty and the request goes without one; "x" travels in a
    // sealed memory file.
    if (c.body) body = memory_file_body(c.body);
    const outcome got = call(c.args, std::move(body));
    EXPECT_EQ(got.route_status, c.status);
    EXPECT_EQ(got.error, c.text);
    // Checked after the call has answered, so it covers all that the client did before refusing.
    EXPECT_EQ(listener.connections(), 0);
}

// Names the tests after the cases, where gtest would otherwise number them, so a failure says
// which refusal broke.
INSTANTIATE_TEST_SUITE_P(cases, fetch_bytes_refusal_test, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(fetch_bytes_test, only_the_object_windows_and_only_the_binary_route_reach_it) {
    tls_test_server listener([](tls_peer&) {}, {.tls = false});
    use(listener);
    // Valid arguments with a URL in scope, so a refusal below can come just from the window or
    // from the route.
    const json args = {{"url", k_object}, {"method", "GET"}};
    for (const char* label : {"main", "settings", "transfer-history"}) {
        const outcome got = call(args, std::nullopt, false, label);
        EXPECT_EQ(got.route_status, 403) << label;
        EXPECT_EQ(got.error, "Command plugin:http|fetch_bytes not allowed by ACL") << label;
    }
    // "send" is a window that may use the command, so what is refused here is the JSON route
    // itself: it cannot carry the binary answer.
    const json reply = f.fake->window("send").invoke("plugin:http|fetch_bytes", args);
    EXPECT_EQ(zorvu::testing::error_of(reply), "command plugin:http|fetch_bytes answers only on the binary route "
                                               "/__zorvu_ipc__/plugin:http|fetch_bytes");
    EXPECT_EQ(listener.connections(), 0);
}

// --- the scope (URLs themselves: url_test.cpp) ------------------------------

TEST(https_url, an_endpoint_admits_only_what_lies_below_it) {
    using shell::plugins::http::endpoint_admits;
    using shell::plugins::http::parse_https_url;
    // Has no port and no trailing slash on purpose: the cases below check that neither makes a
    // difference.
    const std::string ep = "https://store.example/storage/v1/s3";
    // The parse result is dereferenced without a check, so URLs passed here must be ones that
    // parse; malformed ones do not belong in this test.
    const auto admits = [&](const char* url) { return endpoint_admits(ep, *parse_https_url(url)); };
    EXPECT_TRUE(admits("https://store.example/storage/v1/s3/b/k"));
    // Host names compare without regard to case, 443 is the port an https URL has when it names
    // none, and the query plays no part in the decision.
    EXPECT_TRUE(admits("https://STORE.example:443/storage/v1/s3/b/k?x-id=1"));
    // Dot segments are resolved first: /storage/v1/x/../s3/b becomes /storage/v1/s3/b, which lies
    // below the endpoint.
    EXPECT_TRUE(admits("https://store.example/storage/v1/x/../s3/b"));
    EXPECT_TRUE(endpoint_admits(ep + "/", *parse_https_url("https://store.example/storage/v1/s3/b")));
    // The endpoint's own path is not below itself, with or without a slash at its end; at least
    // one more segment is needed.
    EXPECT_FALSE(admits("https://store.example/storage/v1/s3"));
    EXPECT_FALSE(admits("https://store.example/storage/v1/s3/"));
    // A plain prefix comparison would let this through, since "/storage/v1/s3x/b" begins with
    // "/storage/v1/s3". The match has to end at a segment boundary.
    EXPECT_FALSE(admits("https://store.example/storage/v1/s3x/b"));
    // Unlike the host, the path is compared with its case.
    EXPECT_FALSE(admits("https://store.example/storage/v1/S3/b"));
    // Resolves to /storage/v1/b, which has left the endpoint although the text begins with it.
    EXPECT_FALSE(admits("https://store.example/storage/v1/s3/../b"));
    EXPECT_FALSE(admits("https://store.example:8443/storage/v1/s3/b"));
    // The host must match as a whole; beginning with the endpoint's host is not enough.
    EXPECT_FALSE(admits("https://store.example.evil/storage/v1/s3/b"));
    EXPECT_FALSE(admits("https://evil/storage/v1/s3/b"));
    // An endpoint with a query admits nothing, even a URL whose text continues it: in that URL
    // "x/b" is all query and the path is just /s3.
    EXPECT_FALSE(endpoint_admits("https://store.example/s3?x", *parse_https_url("https://store.example/s3?x/b")));
    EXPECT_FALSE(endpoint_admits("", *parse_https_url("https://store.example/b")));
}

// --- exchanges with a server --------------------------------------------------

// Serves one request: hands it to `seen`, answers `answer` (raw bytes of an
// HTTP answer) and closes.
tls_test_server::handler answering(std::string answer, std::vector<received_request>* seen = nullptr,
                                   std::mutex* mutex = nullptr) {
    // The handler owns the answer but borrows `seen` and `mutex`, so a test declares these before
    // the server, which then is destroyed first. Whoever passes `seen` must pass a mutex as well,
    // because it is dereferenced without a check.
    return [answer = std::move(answer), seen, mutex](tls_peer& peer) {
        auto request = peer.read_request();
        if (!request) return;
        // Recorded before the answer is written, so once a call has its answer the entry is there
        // and the test can read `seen` without the lock.
        if (seen) {
            std::lock_guard lock(*mutex);
            seen->push_back(*request);
        }
        peer.write(answer);
        // Closing is part of the answer: it ends a body that has neither a length nor chunks, and
        // it is what cuts off an answer that promised more.
        peer.close();
    };
}

// The length is always taken from the body, so ok_answer("final") says Content-Length: 5. Answers
// with a wrong or missing length are written out by hand in the cases. `status` may be an error
// such as "404 Not Found".
std::string ok_answer(const std::string& body, const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

TEST_F(fetch_bytes_test, a_get_answers_the_status_and_the_whole_body_after_the_head) {
    const std::string object = random_bytes(3 * 1024 * 1024 + 7, 1); // many TLS records, more than one read
    std::vector<received_request> seen;
    std::mutex mutex;
    tls_test_server server(answering(ok_answer(object), &seen, &mutex));
    use(server);
    const json args = {
        {"url", k_object + "?x-id=GetObject"},
        {"method", "GET"},
        {"headers", pairs({{"x-amz-date", "20250101T000000Z"}, {"Authorization", "AWS4-HMAC-SHA256 sig"}})}};
    // The same call is made for both ways an answer can come back, in a file and as bytes. The
    // server closes after each answer, so the second call needs a connection of its own.
    for (const bool in_file : {true, false}) {
        const outcome got = call(args, std::nullopt, in_file);
        ASSERT_EQ(got.route_status, 200) << got.error;
        EXPECT_EQ(got.status, 200u);
        EXPECT_TRUE(got.head_zeros);
        EXPECT_EQ(got.sealed_file, in_file) << "the byte channel gets a sealed memory file, the scheme bytes";
        EXPECT_EQ(got.body.size(), object.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes;
        // the sizes are compared before it to give a readable hint.
        EXPECT_TRUE(got.body == object);
    }
    ASSERT_EQ(seen.size(), 2u);
    const auto ep = *shell::plugins::http::parse_https_url(k_endpoint);
    // The head is compared whole. A header the client adds by itself, a changed order of the
    // page's headers or a Content-Length on a GET would all fail here. That strictness suits
    // requests whose headers are signed.
    EXPECT_EQ(seen[0].head, "GET " + ep.path +
                                "/transfers/u1/file.enc?x-id=GetObject HTTP/1.1\r\nHost: " + ep.authority() +
                                "\r\nx-amz-date: 20250101T000000Z\r\nAuthorization: AWS4-HMAC-SHA256 sig\r\n\r\n");
    EXPECT_EQ(seen[0].body, "");
}

TEST_F(fetch_bytes_test, a_put_sends_the_body_with_its_length_from_a_file_or_memory) {
    std::vector<received_request> seen;
    std::mutex mutex;
    tls_test_server server(answering("HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 0\r\n\r\n", &seen, &mutex));
    use(server);
    const std::string body = random_bytes(2 * 1024 * 1024 + 3, 2);
    const json put = {
        {"url", k_object}, {"method", "PUT"}, {"headers", pairs({{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}})}};

    // The same bytes are sent twice, first from a sealed file and then from memory, and the server
    // must not be able to tell the two apart.
    outcome got = call(put, memory_file_body(body), true);
    ASSERT_EQ(got.route_status, 200) << got.error;
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "");
    got = call(put, shell::binary_body(std::vector<std::uint8_t>(body.begin(), body.end())));
    EXPECT_EQ(got.status, 200u) << got.error;
    // An empty body still says its length; POST as PUT.
    got = call({{"url", k_object}, {"method", "post"}}, std::nullopt);
    EXPECT_EQ(got.status, 200u) << got.error;

    ASSERT_EQ(seen.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        // The text searched for ends with the blank line, so Content-Length must be the last
        // header, straight after the page's own.
        EXPECT_NE(seen[i].head.find("\r\nx-amz-content-sha256: UNSIGNED-PAYLOAD\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n"),
                  std::string::npos)
            << seen[i].head;
        EXPECT_TRUE(seen[i].body == body) << i;
    }
    // The call gave the method as "post"; it goes out in capitals.
    EXPECT_EQ(seen[2].head.substr(0, 5), "POST ");
    EXPECT_NE(seen[2].head.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << seen[2].head;
}

// Every framing of an answer, and answers that are not a success: each is
// the answer, status and body as the server sent them.
struct answer_case {
    const char* name;
    const char* method;
    // What the server writes, byte for byte; `status` and `body` below are what the page should
    // get from it.
    std::string raw;
    unsigned status;
    std::string body;
};

class fetch_bytes_answer_test : public fetch_bytes_test, public ::testing::WithParamInterface<answer_case> {};

// route_status is 200 even for a 404 or a 403 from the server: it says that the upstream answered,
// and the upstream's own status travels in the head. A page therefore has to look at both.
TEST_P(fetch_bytes_answer_test, is_passed_through) {
    const auto& c = GetParam();
    tls_test_server server(answering(c.raw));
    use(server);
    for (const bool in_file : {true, false}) {
        const outcome got = call({{"url", k_object}, {"method", c.method}}, std::nullopt, in_file);
        ASSERT_EQ(got.route_status, 200) << got.error;
        EXPECT_EQ(got.status, c.status);
        EXPECT_TRUE(got.head_zeros);
        EXPECT_EQ(got.body, c.body);
    }
}

// Frames a body in chunks of `piece` bytes, with the sizes in hex. The extension after each size
// and the trailer at the end are legal parts of the format that must not leak into the body. The
// 32 characters split by 3 give ten chunks of 3 and one of 2. `piece` must not be zero, or the
// loop would never advance.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        char size[32];
        // 32 bytes are enough: at most 16 hex digits for a 64-bit size, 8 characters for the
        // extension and line end, and the closing NUL.
        std::snprintf(size, sizeof size, "%zx;ext=1\r\n", part.size());
        out += size + part + "\r\n";
    }
    // The chunk of size 0 ends the body. An empty body skips the loop and consists of this alone.
    return out + "0\r\nX-Trailer: t\r\n\r\n";
}

// Sent as the server's body and also used as the expected one. At 1048587 bytes, split by 100000,
// it makes ten full chunks and a last one of 48587.
const std::string k_large = random_bytes(1024 * 1024 + 11, 3);

// The cases cover how the end of a body is found: by chunks, by length, by the connection closing,
// or by there being none. A HEAD answer names a length of 5000 but has no body, and a 204 has none
// either, so the client must not wait for bytes. A 100 is skipped in favour of the final answer
// that follows it. A 307 is handed to the page as it is, without a request to its Location.
INSTANTIATE_TEST_SUITE_P(
    cases, fetch_bytes_answer_test,
    ::testing::Values(
        answer_case{"chunked", "GET", chunked(k_large, 100000), 200, k_large},
        answer_case{"chunked_small_pieces", "GET", chunked("a chunked answer in small pieces", 3), 200,
                    "a chunked answer in small pieces"},
        answer_case{"until_the_connection_closes", "GET", "HTTP/1.1 200 OK\r\n\r\n" + k_large, 200, k_large},
        answer_case{"not_found", "GET",
                    ok_answer("<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code></Error>", "404 Not Found"), 404,
                    "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code></Error>"},
        answer_case{"forbidden", "PUT", ok_answer("SignatureDoesNotMatch", "403 Forbidden"), 403,
                    "SignatureDoesNotMatch"},
        answer_case{"redirect_not_followed", "GET",
                    "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://elsewhere/\r\nContent-Length: 4\r\n\r\nmove",
                    307, "move"},
        answer_case{"no_content", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        answer_case{"head_with_a_length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", 200, ""},
        answer_case{"after_an_interim_answer", "GET", "HTTP/1.1 100 Continue\r\n\r\n" + ok_answer("final"), 200,
                    "final"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- no answer ---------------------------------------------------------------------

TEST_F(fetch_bytes_test, a_refused_connection_rejects) {
    // Starting a server and destroying it at the end of the block yields a port that was free a
    // moment ago and on which nothing listens now. A fixed number could belong to some other
    // program.
    std::uint16_t closed_port = 0;
    {
        tls_test_server gone([](tls_peer&) {});
        closed_port = gone.port();
    }
    plugin().set_client_options({"", "127.0.0.1", closed_port});
    const outcome got = call({{"url", k_object}, {"method", "GET"}});
    EXPECT_EQ(got.route_status, 500);
    EXPECT_EQ(got.error, "connection refused");
}

struct failure_case {
    const char* name;
    tls_test_server::options server;
    std::function<void(tls_peer&)> handler;
    // The largest body the client may accept, handed to `use`; the cases that are about size set
    // it to 1000.
    std::uint64_t limit;
    std::string error;
};

class fetch_bytes_failure_test : public fetch_bytes_test, public ::testing::WithParamInterface<failure_case> {};

// A call without a complete, acceptable answer gives route status 500 and a text, never a partial
// body. The text must be the same whether the page asked for a file or for bytes.
TEST_P(fetch_bytes_failure_test, rejects_with_what_happened) {
    const auto& c = GetParam();
    tls_test_server server(c.handler, c.server);
    use(server, c.limit);
    for (const bool in_file : {true, false}) {
        const outcome got = call({{"url", k_object}, {"method", "GET"}}, std::nullopt, in_file);
        EXPECT_EQ(got.route_status, 500);
        EXPECT_EQ(got.error, c.error);
    }
}

// Answers like `answering` but records nothing; the name tells that `raw` is sent once the request
// has been read, however broken it is.
tls_test_server::handler after_request(std::string raw) { return answering(std::move(raw)); }

// The three body limit cases send 1001 bytes against a limit of 1000, one too many: announced by
// the length, reached as chunks of 300, 300, 300 and 101, or counted until the connection closes.
// In the cut-off cases 9 of 1000 bytes come, or 3 of a chunk whose size 10 is hex for 16, or half
// a header line. Closing without a single byte has a text of its own. The large head holds 71680
// bytes in one header, above the 65536 allowed.
INSTANTIATE_TEST_SUITE_P(
    cases, fetch_bytes_failure_test,
    ::testing::Values(failure_case{"untrusted_certificate",
                                   {.trusted = false},
                                   after_request(ok_answer("x")),
                                   shell::plugins::http::k_max_answer_body,
                                   "certificate verify failed: unable to get local issuer certificate"},
                      failure_case{"certificate_for_another_name",
                                   {.names = {"other.example"}},
                                   after_request(ok_answer("x")),
                                   shell::plugins::http::k_max_answer_body,
                                   "certificate verify failed: hostname mismatch"},
                      failure_case{"length_over_the_limit",
                                   {},
                                   after_request(ok_answer(std::string(1001, 'x'))),
                                   1000,
                                   "the answer's body is over the limit of 1000 bytes"},
                      failure_case{"chunks_over_the_limit",
                                   {},
                                   after_request(chunked(std::string(1001, 'x'), 300)),
                                   1000,
                                   "the answer's body is over the limit of 1000 bytes"},
                      failure_case{"to_the_end_over_the_limit",
                                   {},
                                   after_request("HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'x')),
                                   1000,
                                   "the answer's body is over the limit of 1000 bytes"},
                      failure_case{"cut_off_body",
                                   {},
                                   after_request("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this"),
                                   shell::plugins::http::k_max_answer_body,
                                   "the answer was cut off"},
                      failure_case{"cut_off_chunks",
                                   {},
                                   after_request("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"),
                                   shell::plugins::http::k_max_answer_body,
                                   "the answer was cut off"},
                      failure_case{"cut_off_head",
                                   {},
                                   after_request("HTTP/1.1 200 OK\r\nContent-"),
                                   shell::plugins::http::k_max_answer_body,
                                   "the answer was cut off"},
                      failure_case{"no_answer",
                                   {},
                                   after_request(""),
                                   shell::plugins::http::k_max_answer_body,
                                   "the connection closed before an answer came"},
                      failure_case{"not_http",
                                   {},
                                   after_request("SSH-2.0-OpenSSH\r\n\r\n"),
                                   shell::plugins::http::k_max_answer_body,
                                   "malformed answer: bad version"},
                      failure_case{
                          "head_over_the_limit",
                          {},
                          after_request("HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'h') + "\r\n\r\n"),
                          shell::plugins::http::k_max_answer_body,
                          "the answer's head is over the limit of 65536 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(fetch_bytes_test, a_stalled_server_times_out_and_frees_the_thread) {
    // Atomic because handlers for several connections may run at the same time.
    std::atomic<int> stalled{0};
    tls_test_server server([&](tls_peer& peer) {
        if (!peer.read_request()) return;
        // The counter is read before it grows, so requests 0 to 7 stall and the ninth is the first
        // to be answered. The 8 must match the number of calls started below.
        if (stalled++ < 8) return peer.stall();
        peer.write(ok_answer("late but there"));
        peer.close();
    });
    use(server);
    // More stalled calls than the plug-in has threads: each times out in turn.
    const auto began = std::chrono::steady_clock::now();
    // Sized up front and never grown: `start` keeps a reference to each element, which a
    // reallocation would leave dangling.
    std::vector<std::optional<shell::scheme_response>> done(8);
    for (auto& d : done) start({{"url", k_object}, {"method", "GET"}, {"timeoutMs", 300}}, std::nullopt, false, d);
    // An ASSERT, because the elements are dereferenced right after it.
    ASSERT_TRUE(
        f.fake->run_until([&] { return std::all_of(done.begin(), done.end(), [](auto& d) { return d.has_value(); }); },
                          std::chrono::seconds(20)));
    for (auto& d : done) {
        const outcome got = outcome_of(std::move(*d));
        EXPECT_EQ(got.route_status, 500);
        EXPECT_EQ(got.error, "timed out");
    }
    // Eight timeouts of 300 ms take 2.4 seconds even if they run one after another, so 5 seconds
    // leaves room for a slow machine but not for a call that ignores its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    // Shows that the stalled calls gave their threads back: this one would get no answer if they
    // were still held.
    const outcome after = call({{"url", k_object}, {"method", "GET"}});
    EXPECT_EQ(after.body, "late but there") << after.error;
}

TEST_F(fetch_bytes_test, a_server_that_stops_reading_the_body_times_out_too) {
    // The server reads nothing at all, so the connection's buffers fill up and the client is
    // stopped while sending. The 32 MiB below are meant to be far more than those buffers hold.
    tls_test_server server([](tls_peer& peer) { peer.stall(); });
    use(server);
    // The timeout has to cover the sending of the body as well as the wait for an answer.
    const outcome got = call({{"url", k_object}, {"method", "PUT"}, {"timeoutMs", 500}},
                             memory_file_body(random_bytes(32 * 1024 * 1024, 4)), true);
    EXPECT_EQ(got.route_status, 500);
    EXPECT_EQ(got.error, "timed out");
}

TEST_F(fetch_bytes_test, an_answer_before_the_body_was_taken_is_still_the_answer) {
    tls_test_server server([](tls_peer& peer) {
        // Answers while the client is still busy sending its 16 MiB, so the client must look for
        // an answer before its body is through.
        if (!peer.read_request(false)) return;
        peer.write(ok_answer("EntityTooLarge", "413 Payload Too Large"));
        // Closing at once with unread bytes waiting would make TCP send a reset, which can discard
        // the answer before the client has read it.
        peer.close_after_client();
    });
    use(server);
    const outcome got = call({{"url", k_object}, {"method", "PUT"}}, memory_file_body(random_bytes(16 << 20, 5)), true);
    // The refusal counts as an answer: the route says 200 and the 413 is in the head. A client
    // that reported the failed sending instead would hide the server's reason.
    ASSERT_EQ(got.route_status, 200) << got.error;
    EXPECT_EQ(got.status, 413u);
    EXPECT_EQ(got.body, "EntityTooLarge");
}

// --- bodies and answers that stream (the byte channel's pipes) ------------------

// A pipe whose write end gets `bytes` from a thread of its own, as the web
// process's side writes a body into it; `cut` bytes are left out (the
// writer gives up early).
struct body_pipe {
    // Moved out by the test into the request's body, which then owns it.
    shell::unique_fd read_end{-1};
    std::thread writer;

    // Writing needs its own thread because a pipe holds far less than these bodies: a write on the
    // test's thread would block before the call had begun to read. `cut` must not exceed the size
    // of `bytes`, since the subtraction is unsigned.
    explicit body_pipe(std::string bytes, std::size_t cut = 0) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_end = shell::unique_fd(ends[0]);
        // The bytes are moved into the thread, so the view made from them stays valid for as long
        // as it writes.
        writer = std::thread([w = ends[1], bytes = std::move(bytes), cut] {
            std::string_view left(bytes.data(), bytes.size() - cut);
            while (!left.empty()) {
                // A write to a pipe may take less than it was offered, so the view advances by
                // what was really taken.
                const ssize_t n = ::write(w, left.data(), std::min<std::size_t>(left.size(), 100'000));
                if (n <= 0) break;
                left.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(w);
        });
    }
    // Waits for the writer, which ends when all bytes are taken or a write fails. The read end
    // must by then have been drained or closed by its new owner, or this would block.
    ~body_pipe() { writer.join(); }
};

// A sink pipe whose read end a thread empties to its end, as the web
// process's side does.
struct sink_pipe {
    // Shared with the request through answer_sink. The reader sees the end of the pipe when the
    // last holder has let go, not when the test alone has.
    std::shared_ptr<shell::unique_fd> write_end;
    // Filled by the reader thread, so it may be read after the join in `all` and not before.
    std::string got;
    std::thread reader;

    sink_pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        write_end = std::make_shared<shell::unique_fd>(ends[1]);
        // The thread keeps `this`, so the object must stay where it was built.
        reader = std::thread([r = ends[0], this] {
            char piece[64 * 1024];
            for (ssize_t n; (n = ::read(r, piece, sizeof piece)) > 0;) got.append(piece, static_cast<std::size_t>(n));
            ::close(r);
        });
    }
    // What came, once the writer's end is closed.
    const std::string& all() {
        // The join returns once the pipe has ended, so a test resets write_end before it calls
        // this; otherwise both sides would wait for each other.
        if (reader.joinable()) reader.join();
        return got;
    }
    ~sink_pipe() {
        // Covers a test that left early through an ASSERT with the write end still open: without
        // the reset the join could wait forever.
        write_end.reset();
        if (reader.joinable()) reader.join();
    }
};

TEST_F(fetch_bytes_test, a_body_that_streams_in_is_sent_as_it_comes_and_an_answer_of_known_length_streams_out) {
    const std::string body = random_bytes(2 * 1024 * 1024 + 3, 3);
    const std::string object = random_bytes(3 * 1024 * 1024 + 5, 4);
    std::vector<received_request> seen;
    std::mutex mutex;
    tls_test_server server(answering(ok_answer(object, "201 Created"), &seen, &mutex));
    use(server);
    body_pipe in(body);
    sink_pipe out;
    std::optional<shell::scheme_response> done;
    auto w = f.fake->window("send");
    // Built by hand and not through `start`, because it needs an answer sink, which `start` does
    // not set.
    shell::scheme_request request{"POST",
                                  binary_route("plugin:http|fetch_bytes", {{"url", k_object}, {"method", "PUT"}}),
                                  shell::binary_body::in_stream(std::move(in.read_end), body.size()),
                                  {},
                                  true};
    // The sink is lent by shared ownership, so the test keeps a reference of its own, which it has
    // to drop before reading the result.
    request.answer_sink = out.write_end;
    request.headers.emplace_back("Zorvu-Bridge-Key", w.state().options.bridge_key);
    w.state().host->on_scheme_request(std::move(request), [&done](shell::scheme_response r) { done = std::move(r); });
    ASSERT_TRUE(f.fake->run_until([&] { return done.has_value(); }, std::chrono::seconds(20)));
    ASSERT_EQ(done->status, 200) << text_of(done->body);
    // The response carries just the status and this flag; the head and the body have gone into the
    // pipe, so there is no file either.
    EXPECT_TRUE(done->answered_in_sink);
    EXPECT_FALSE(done->body_file);
    out.write_end.reset();
    const std::string& sunk = out.all();
    // In the sink a length comes first, then the 16-byte head, then the body.
    ASSERT_EQ(sunk.size(), shell::k_sink_length_bytes + 16 + object.size());
    // The length counts what follows it and not itself: 16 + 3145733 = 3145749 for this object.
    EXPECT_EQ(shell::get_sink_length(reinterpret_cast<const unsigned char*>(sunk.data())), 16 + object.size());
    // Reads the status at index 8, where the head begins after a length of eight bytes. 201 is
    // 0xC9, which a signed char would turn negative, hence the casts.
    EXPECT_EQ(static_cast<unsigned char>(sunk[8]) | static_cast<unsigned char>(sunk[9]) << 8, 201);
    EXPECT_TRUE(sunk.compare(shell::k_sink_length_bytes + 16, std::string::npos, object) == 0);
    ASSERT_EQ(seen.size(), 1u);
    // The size given with the stream is enough to announce a Content-Length before the bytes have
    // come, so the body is not sent in chunks.
    EXPECT_NE(seen[0].head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_TRUE(seen[0].body == body);
}

TEST_F(fetch_bytes_test, an_answer_without_a_length_is_not_streamed_but_answered_whole) {
    // The total of a chunked answer is not known until its last chunk, but the sink has to begin
    // with the length, so the plug-in cannot start streaming it.
    tls_test_server server(answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
    use(server);
    sink_pipe out;
    std::optional<shell::scheme_response> done;
    auto w = f.fake->window("receive");
    shell::scheme_request request{"POST",
                                  binary_route("plugin:http|fetch_bytes", {{"url", k_object}, {"method", "GET"}}),
                                  shell::binary_body{},
                                  {},
                                  true};
    request.answer_sink = out.write_end;
    request.headers.emplace_back("Zorvu-Bridge-Key", w.state().options.bridge_key);
    w.state().host->on_scheme_request(std::move(request), [&done](shell::scheme_response r) { done = std::move(r); });
    ASSERT_TRUE(f.fake->run_until([&] { return done.has_value(); }, std::chrono::seconds(20)));
    // The answer comes back in the response as if no sink had been offered, so a caller that
    // offers one must be ready for both.
    EXPECT_FALSE(done->answered_in_sink);
    const outcome got = outcome_of(std::move(*done));
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "hello");
    // Drops the test's hold on the pipe so that the reader can finish; what it collected shows
    // whether the plug-in wrote anything there.
    out.write_end.reset();
    EXPECT_EQ(out.all(), "") << "the transport writes a whole answer into the sink itself";
}

TEST_F(fetch_bytes_test, a_body_stream_that_ends_before_its_size_fails_the_call_at_once) {
    // The server never answers, so an error other than "timed out" can only come from the client
    // noticing that the stream has ended.
    tls_test_server server([](tls_peer& peer) { peer.stall(); });
    use(server);
    // 299,999 of the 300,000 promised bytes are written before the pipe closes; one missing byte
    // must be enough to fail.
    body_pipe in(random_bytes(300'000, 5), 1);
    const outcome got = call({{"url", k_object}, {"method", "PUT"}, {"timeoutMs", 10000}},
                             shell::binary_body::in_stream(std::move(in.read_end), 300'000), true);
    EXPECT_EQ(got.route_status, 500);
    EXPECT_EQ(got.error, "the request body ended before its size");
}

// A body file that holds less than the body's size (the byte channel takes
// the size from the file, so only a caller's fault): the call fails, with
// nothing read past the file's end and no wait for an answer.
TEST_F(fetch_bytes_test, a_body_file_shorter_than_its_size_fails_the_call) {
    tls_test_server server([](tls_peer& peer) { peer.stall(); });
    use(server);
    // Holds 5 bytes while the body below claims 65536. The file is sealed against growing, so the
    // rest can never arrive.
    shell::unique_fd fd(::memfd_create("body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    (void)!::write(fd.get(), "short", 5);
    ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    const outcome got = call({{"url", k_object}, {"method", "PUT"}, {"timeoutMs", 10000}},
                             shell::binary_body::in_file(std::move(fd), 64 * 1024), true);
    EXPECT_EQ(got.route_status, 500);
    // The shortfall is reported as EIO, whose system text ends the message. Getting this and not
    // "timed out" shows that the call did not sit out its 10 seconds.
    EXPECT_EQ(got.error, "cannot read the request body: Input/output error");
}

} // namespace
