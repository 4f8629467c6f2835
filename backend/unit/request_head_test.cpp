/*
 * Raw request bytes are fed to the head reader, and the tests check what follows from them before
 * a body is read: go on, upgrade, refuse, close or fail. Bytes are added to a flat buffer, the
 * reader's parser takes them from there, and the parser together with the last error code yields
 * the decision. The checks on declared bodies and injected faults need that same parser and the
 * request in the decision, so a head has to be read before either. Refusals are compared in the
 * shape that belongs to the request's path.
 */
#include "server/request_head.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <string>
#include <string_view>

using namespace zorvu;
namespace beast = boost::beast;
using step = head_decision::step;

namespace {

void append(beast::flat_buffer& buffer, std::string_view bytes) {
    // prepare() only reserves room; the bytes become readable to the parser once commit() moves
    // them over, by the count that buffer_copy returns.
    buffer.commit(
        boost::asio::buffer_copy(buffer.prepare(bytes.size()), boost::asio::buffer(bytes.data(), bytes.size())));
}

// Reads a request's head as the session does, from `bytes` that arrive in
// one piece or line by line, the connection ending after the last of them.
struct read_head {
    // Kept as a member because later checks take the parser from it after the head has been
    // decided.
    head_reader reader;
    beast::flat_buffer buffer;
    head_decision decision;

    read_head(std::string_view bytes, bool line_by_line) {
        // The first put sees an empty buffer and has to ask for more, or the loop would feed
        // nothing at all.
        auto ec = reader.put(buffer);
        // Feeding stops at the first result other than need_more, so once a head is complete or
        // refused the lines after it are never added to the buffer.
        while (ec == bhttp::error::need_more && !bytes.empty()) {
            const auto end = bytes.find('\n');
            // A last line without a newline goes in whole: "Host: loc" arrives as it stands, and
            // the input ends there.
            const auto n = !line_by_line || end == std::string_view::npos ? bytes.size() : end + 1;
            append(buffer, bytes.substr(0, n));
            bytes.remove_prefix(n);
            ec = reader.put(buffer);
        }
        // Only a head still unfinished meets the end of input. The code returned here is what lets
        // the decision tell a connection that sent nothing (close) from one cut off inside its
        // header (fail).
        if (ec == bhttp::error::need_more) ec = reader.end_of_input();
        decision = decide_head(reader.parser(), ec, "127.0.0.1");
    }
};

// A header of `bytes` bytes in all, blank line included, of many short lines.
std::string header_of_size(const std::string& request_line, std::size_t bytes) {
    // A padding line takes 13 bytes; the last line and the blank one take 7 besides their filler.
    // The loop leaves 0 to 12 bytes of filler. For "GET /api/devices HTTP/1.1" and 16384 the head
    // starts at 44 bytes, grows by 1256 lines to 16372, and the filler is 5: 16372 + 5 + 7 =
    // 16384. The size asked for must hold at least the first two lines and those 7 bytes, or the
    // unsigned subtraction below wraps around.
    std::string head = request_line + "\r\nHost: localhost\r\n";
    while (head.size() + 13 + 7 <= bytes) head += "X-Pad: 1234\r\n";
    head += "X: " + std::string(bytes - 2 - head.size() - 5, 'a') + "\r\n";
    return head + "\r\n";
}

const std::string k_upgrade =
    "GET /realtime/v1/websocket?vsn=2.0.0 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

} // namespace

// Each row is one head and its expected decision. The error shape follows the path: "error" under
// /api, "code" under /auth/v1 and /rest/v1, an XML Code element under /storage/v1. A refusal need
// not end the connection: a malformed query on a GET leaves it open, while the same mistake ahead
// of a 3-byte body closes it, since the unread body would otherwise be taken for the next request.
TEST(request_head, what_the_session_does_with_a_head) {
    struct row {
        const char* what;
        std::string bytes;
        // Asserted first, because it decides which of the fields below are compared at all.
        step next;
        bhttp::status status;  // of a refusal
        const char* body_part; // of a refusal
        bool close;            // a refusal ends the connection
        bool keep_alive;
        // True while a body is still to be read: for a length of 5 or a chunked body, but not for
        // a length of 0.
        bool body_pending;
    };
    // Fills the status column of rows that are not refused, where it is not compared.
    const auto ok = bhttp::status::ok;
    // Limits are tested on both sides: 67108864 bytes (64 * 1024 * 1024) are read on and 67108865
    // refused, as are headers of 16384 and 16385 bytes.
    const row rows[] = {
        {"a plain GET", "GET /api/devices?limit=5 HTTP/1.1\r\nHost: localhost\r\n\r\n", step::read_on, ok, "", false,
         true, false},
        {"asked to close", "GET /api/devices HTTP/1.1\r\nConnection: close\r\n\r\n", step::read_on, ok, "", false,
         false, false},
        {"HTTP/1.0", "GET /help HTTP/1.0\r\n\r\n", step::read_on, ok, "", false, false, false},
        {"a declared body", "POST /api/transfers HTTP/1.1\r\nContent-Length: 5\r\n\r\n", step::read_on, ok, "", false,
         true, true},
        {"an empty body", "POST /api/transfers HTTP/1.1\r\nContent-Length: 0\r\n\r\n", step::read_on, ok, "", false,
         true, false},
        {"a chunked body", "POST /api/transfers HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", step::read_on, ok, "",
         false, true, true},
        {"an upgrade", k_upgrade, step::upgrade, ok, "", false, true, false},
        {"nothing before the end", "", step::close, ok, "", false, false, false},
        {"cut short in its header", "GET /api/devices HTTP/1.1\r\nHost: loc", step::fail, ok, "", false, false, false},
        {"not HTTP", "HELLO THERE\r\n\r\n", step::refuse, bhttp::status::bad_request,
         "{\"error\":\"bad_request\",\"message\":\"The request could not be read.\"}", true, false, false},
        {"a negative length", "PUT /api/x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", step::refuse,
         bhttp::status::bad_request, "\"error\":\"bad_request\"", true, false, false},
        {"two lengths", "PUT /api/x HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", step::refuse,
         bhttp::status::bad_request, "\"error\":\"bad_request\"", true, false, false},
        {"a listed length", "PUT /api/x HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab", step::refuse,
         bhttp::status::bad_request, "\"error\":\"bad_request\"", true, false, false},
        {"a length beside chunked", "PUT /api/x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         step::refuse, bhttp::status::bad_request, "\"error\":\"bad_request\"", true, false, false},
        {"a coding that is not chunked last", "PUT /api/x HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", step::refuse,
         bhttp::status::bad_request, "\"message\":\"The length of the request body is ambiguous.\"", true, false,
         false},
        {"a malformed query", "GET /api/devices?a=%zz HTTP/1.1\r\n\r\n", step::refuse, bhttp::status::bad_request,
         "\"message\":\"The query string is malformed.\"", false, true, false},
        {"a malformed query before a body", "POST /auth/v1/otp?a=%zz HTTP/1.1\r\nContent-Length: 3\r\n\r\n",
         step::refuse, bhttp::status::bad_request,
         "{\"code\":\"bad_request\",\"message\":\"The query string is malformed.\"}", true, true, true},
        // Bodies over the largest object are refused before any of them is read.
        {"the largest object", "PUT /storage/v1/s3/transfers/u/a HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n",
         step::read_on, ok, "", false, true, true},
        {"an object over the largest", "PUT /storage/v1/s3/transfers/u/a HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n",
         step::refuse, bhttp::status::payload_too_large, "<Code>EntityTooLarge</Code>", true, false, false},
        {"a JSON body over the largest object", "POST /api/transfers HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n",
         step::refuse, bhttp::status::payload_too_large, "\"error\":\"payload_too_large\"", true, false, false},
        // The header's limit, every line counted however the lines arrive.
        {"a header of 16 KiB", header_of_size("GET /api/devices HTTP/1.1", 16 * 1024), step::read_on, ok, "", false,
         true, false},
        {"a header a byte over 16 KiB", header_of_size("GET /api/devices HTTP/1.1", 16 * 1024 + 1), step::refuse,
         bhttp::status::request_header_fields_too_large, "\"error\":\"header_too_large\"", true, false, false},
        {"a header over 16 KiB, of the tables", header_of_size("GET /rest/v1/devices HTTP/1.1", 20000), step::refuse,
         bhttp::status::request_header_fields_too_large, "{\"code\":\"header_too_large\",\"details\":null", true, false,
         false},
        {"a header over 16 KiB, of the store", header_of_size("GET /storage/v1/s3/transfers/u/a HTTP/1.1", 20000),
         step::refuse, bhttp::status::request_header_fields_too_large, "<Code>RequestHeaderSectionTooLarge</Code>",
         true, false, false},
        {"a header over 16 KiB that never ends", std::string("GET /api/devices HTTP/1.1\r\n") + std::string(20000, 'a'),
         step::refuse, bhttp::status::request_header_fields_too_large, "\"error\":\"header_too_large\"", true, false,
         false},
    };
    for (const auto& r : rows) {
        // The decision must not depend on how the bytes were split, so both ways share one
        // expected row.
        for (bool line_by_line : {false, true}) {
            const std::string what = std::string(r.what) + (line_by_line ? ", line by line" : ", in one piece");
            read_head head(r.bytes, line_by_line);
            const auto& d = head.decision;
            // A wrong step ends the whole test here, as the other fields would mean little; the
            // casts make a failure print plain numbers.
            ASSERT_EQ(int(d.next), int(r.next)) << what;
            if (d.next == step::refuse) {
                EXPECT_EQ(d.refusal.status, r.status) << what;
                // A fragment is enough to tell the shape and the error code, so wording outside it
                // can change without breaking the row.
                EXPECT_NE(d.refusal.body.find(r.body_part), std::string::npos) << what << ": " << d.refusal.body;
                EXPECT_EQ(d.refusal.close, r.close) << what;
            }
            if (d.next == step::read_on || d.next == step::upgrade) EXPECT_TRUE(d.header_done) << what;
            // A refusal can come before the header is complete, as with one that never ends, or
            // after it, as with a malformed query. In the first case keep_alive and body_pending
            // are not compared, whatever the row says.
            if (d.header_done) {
                EXPECT_EQ(d.keep_alive, r.keep_alive) << what;
                EXPECT_EQ(d.body_pending, r.body_pending) << what;
            }
        }
    }
}

TEST(request_head, the_request_is_the_head_as_received) {
    // Fed line by line, so the method and target come from one piece and the Origin header from a
    // later one.
    read_head head(
        "GET /api/transfers?limit=5&offset=a%20b HTTP/1.1\r\nHost: localhost\r\nOrigin: app://localhost\r\n\r\n", true);
    const auto& r = head.decision.request;
    EXPECT_EQ(r.method, bhttp::verb::get);
    // The target keeps its escapes, "a%20b", while the parsed parameter below is decoded to "a b".
    EXPECT_EQ(r.target, "/api/transfers?limit=5&offset=a%20b");
    EXPECT_EQ(r.path, "/api/transfers");
    // Asserted rather than expected, because the lookup below dereferences its result.
    ASSERT_EQ(r.query.size(), 2u);
    EXPECT_EQ(*r.param("offset"), "a b");
    EXPECT_EQ(r.header(bhttp::field::origin), "app://localhost");
    EXPECT_EQ(r.peer, "127.0.0.1");
}

TEST(request_head, pipelined_requests_are_read_one_head_at_a_time) {
    head_reader first;
    beast::flat_buffer buffer;
    // Both heads are in the buffer from the start: 22 bytes, then 25.
    append(buffer, "GET /help HTTP/1.1\r\n\r\nGET /contact HTTP/1.1\r\n\r\n");
    // No error means a complete head. The reader may consume only its own 22 bytes; one more and
    // the second request would lose its beginning.
    ASSERT_FALSE(first.put(buffer));
    EXPECT_EQ(first.parser().get().target(), "/help");
    // A parser serves a single message, so the next head needs a new reader on the same buffer.
    head_reader second;
    ASSERT_FALSE(second.put(buffer));
    EXPECT_EQ(second.parser().get().target(), "/contact");
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(request_head, a_json_body_is_bounded_before_and_while_it_is_read) {
    struct row {
        const char* length; // declared, or none
        bool refused;
    };
    // The limit is 1048576 bytes (1024 * 1024), far below the one for objects. That is why the
    // head alone still says read_on for 1048577 and the refusal comes from the second check.
    // Without a declared length there is nothing to refuse in advance.
    const row rows[] = {{nullptr, false}, {"0", false}, {"1048576", false}, {"1048577", true}};
    for (const auto& r : rows) {
        std::string bytes = "POST /rest/v1/devices HTTP/1.1\r\n";
        if (r.length) bytes += std::string("Content-Length: ") + r.length + "\r\n";
        // No body bytes are ever supplied, so a refusal can rest only on the declared length.
        read_head head(bytes + "\r\n", false);
        ASSERT_EQ(int(head.decision.next), int(step::read_on)) << bytes;
        auto refusal = refuse_declared_body(head.reader.parser(), head.decision.request.path);
        ASSERT_EQ(refusal.has_value(), r.refused) << bytes;
        if (!refusal) continue;
        EXPECT_EQ(refusal->status, bhttp::status::payload_too_large);
        EXPECT_NE(refusal->body.find("\"code\":\"payload_too_large\""), std::string::npos) << refusal->body;
        // The client may already be sending the refused body, so the connection cannot be used for
        // another request.
        EXPECT_TRUE(refusal->close);
    }

    struct read_row {
        beast::error_code ec;
        const char* path;
        bhttp::status status; // ok: nobody is left to answer
        const char* body_part;
    };
    // Going over the limit gives 413 and broken chunking 400, the latter in the shape of its path.
    // A peer that left in mid-body or timed out gets no answer.
    const read_row reads[] = {
        {bhttp::error::body_limit, "/api/transfers", bhttp::status::payload_too_large,
         "\"error\":\"payload_too_large\""},
        {bhttp::error::bad_chunk, "/api/transfers", bhttp::status::bad_request, "The request body could not be read."},
        {bhttp::error::bad_chunk, "/storage/v1/s3/transfers", bhttp::status::bad_request, "<Code>bad_request</Code>"},
        {bhttp::error::partial_message, "/api/transfers", bhttp::status::ok, ""},
        {beast::error::timeout, "/api/transfers", bhttp::status::ok, ""},
    };
    for (const auto& r : reads) {
        auto refusal = refuse_body(r.ec, r.path);
        // Status ok in a row stands for no refusal, so it is turned into a yes or no here.
        ASSERT_EQ(refusal.has_value(), r.status != bhttp::status::ok) << r.ec.message();
        if (!refusal) continue;
        EXPECT_EQ(refusal->status, r.status) << r.ec.message();
        EXPECT_NE(refusal->body.find(r.body_part), std::string::npos) << refusal->body;
        EXPECT_TRUE(refusal->close);
    }
}

TEST(request_head, an_armed_fault_answers_in_the_surfaces_shape_but_never_a_preflight) {
    // Three rules, two of them on the same path, one naming OPTIONS outright.
    faults rules;
    rules.add({"OPTIONS", "/auth/v1", 503, "", 0, false, 1});
    rules.add({"", "/auth/v1", 503, "", 0, false, 1});
    rules.add({"", "/api/", 502, "{\"a\":1}", 0, false, 1});

    // The method alone makes this a preflight: no Origin or other CORS header is sent.
    read_head preflight("OPTIONS /auth/v1/otp HTTP/1.1\r\n\r\n", false);
    EXPECT_FALSE(take_fault(rules, preflight.reader.parser(), preflight.decision.request));
    // Being passed over must not use up a rule, so all three are still listed.
    EXPECT_EQ(rules.list().size(), 3u);

    // Two bytes are declared but never sent, which leaves body_pending true for the answer below.
    read_head otp("POST /auth/v1/otp HTTP/1.1\r\nContent-Length: 2\r\n\r\n", false);
    auto fault = take_fault(rules, otp.reader.parser(), otp.decision.request);
    ASSERT_TRUE(fault);
    auto answer = fault_answer(*fault, otp.decision.request, otp.decision.body_pending);
    EXPECT_EQ(answer.status, bhttp::status::service_unavailable);
    // The rule's path is under /auth/v1, so the generated body uses "code" as that surface does.
    EXPECT_EQ(answer.body, "{\"code\":\"injected_fault\",\"message\":\"Injected fault.\"}");
    EXPECT_TRUE(answer.close); // the body it did not read ends the connection

    // "/api/" matches as a prefix of the path.
    read_head devices("GET /api/devices HTTP/1.1\r\n\r\n", false);
    fault = take_fault(rules, devices.reader.parser(), devices.decision.request);
    ASSERT_TRUE(fault);
    answer = fault_answer(*fault, devices.decision.request, devices.decision.body_pending);
    EXPECT_EQ(answer.status, bhttp::status::bad_gateway);
    // A body given in the rule is sent unchanged instead of a generated one.
    EXPECT_EQ(answer.body, "{\"a\":1}");
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
    // With no body pending, the connection can carry the next request even after a 502.
    EXPECT_FALSE(answer.close);
}
