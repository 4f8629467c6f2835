// Raw HTTP/1.1 requests, read and answered by the server's own steps: the
// session's head reader (the header's limit counted across reads) and its
// decisions (framing, query, upgrade, armed faults, the body's limit and
// refusals in each surface's shape), an object upload streamed to a file
// through the session's upload sink or a JSON body, then the handler and the
// message the answer goes out as. Several requests in one input are a
// pipeline on one connection whose client sends a line at a time; reading
// stops where the session would close the connection.
//
// Placeholders (support.hpp) in the target, a header value or a JSON body
// name the seeded accounts (replaced after reading, so that lengths in the
// input stay as they are); "Signature=@SIGNATURE@" in an object store request
// is replaced by a valid signature of the request as sent.
#include "support.hpp"

#include "realtime/upgrade.hpp"
#include "server/request_head.hpp"
#include "server/response_message.hpp"
#include "server/upload_sink.hpp"
#include "storage/upload.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

using namespace zorvu;
namespace beast = boost::beast;
namespace net = boost::asio;

namespace {

constexpr int k_most_requests = 8;

// The connection's client side and the session's read buffer.
struct connection {
    std::string_view unsent; // of the input
    beast::flat_buffer buffer;

    // The next line the client sends arrives in the buffer; false once it has
    // sent everything (and closed its side).
    bool arrive() {
        if (unsent.empty()) return false;
        const auto end = unsent.find('\n');
        const auto n = end == std::string_view::npos ? unsent.size() : end + 1;
        buffer.commit(net::buffer_copy(buffer.prepare(n), net::buffer(unsent.data(), n)));
        unsent.remove_prefix(n);
        return true;
    }

    beast::error_code read_head(head_reader& head) {
        for (;;) {
            if (auto ec = head.put(buffer); ec != bhttp::error::need_more) return ec;
            if (!arrive()) return head.end_of_input();
        }
    }

    // A body, as Beast's read does: what the buffer holds, then what arrives.
    template <class Parser>
    beast::error_code read_body(Parser& parser) {
        while (!parser.is_done()) {
            beast::error_code ec;
            const auto used = buffer.size() > 0 ? parser.put(buffer.data(), ec) : 0;
            buffer.consume(used);
            if (ec && ec != bhttp::error::need_more) return ec;
            if (used > 0 && !ec) continue;
            if (!arrive()) {
                parser.put_eof(ec);
                return ec;
            }
        }
        return {};
    }

    // Up to `length` bytes of an upload's body: what the buffer holds, then
    // what follows.
    std::string take(std::uint64_t length) {
        while (buffer.size() < length && arrive()) {}
        const auto n = std::size_t(std::min<std::uint64_t>(length, buffer.size()));
        std::string bytes(static_cast<const char*>(buffer.data().data()), n);
        buffer.consume(n);
        return bytes;
    }
};

// The target and header values of a head with the placeholders replaced.
void substitute(const fuzz::server_state& state, bhttp::request<bhttp::empty_body>& head) {
    head.target(state.substitute(head.target()));
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& f : head) fields.emplace_back(f.name_string(), state.substitute(f.value()));
    for (auto it = head.begin(); it != head.end();) it = head.erase(it);
    for (auto& [name, value] : fields) head.insert(name, value);
}

// Checks an answer, and the message it goes out as, and says whether the
// connection goes on after it.
bool answered(const fuzz::server_state& state, std::string_view input, const api_request& request, api_response answer,
              bool keep_alive) {
    fuzz::check_answer(state, input, request, answer);
    if (answer.drop) return false;
    const bool close = answer.close || !keep_alive;
    const auto status = answer.status;
    fuzz::check_message(response_message(std::move(answer), request.method == bhttp::verb::head, close), request,
                        status);
    return !close;
}

// The body through the session's upload sink, its pieces digested and
// written on a pool as the session hands them over; true, with the digests
// in `req`, once the file is whole.
bool store_body(api_request& req, std::string_view body) {
    piece_pool pieces{upload_sink::k_piece_size, upload_sink::k_pieces_in_flight};
    net::io_context io;
    net::thread_pool disk(1);
    auto sink = std::make_shared<upload_sink>(io.get_executor(), disk, pieces, storage::upload_digests_for(req));
    beast::error_code ec;
    sink->open(req.body_file, ec);
    if (ec) fuzz::fail("cannot open an upload file", ec.message());
    bool stored = false;
    beast::error_code written;
    auto busy = net::make_work_guard(io); // the pool's tasks answer on io
    std::function<void()> next = [&] {
        while (!body.empty()) {
            auto room = sink->space();
            if (room.size() == 0) return sink->when_space(next);
            const auto n = std::min(room.size(), body.size());
            std::memcpy(room.data(), body.data(), n);
            body.remove_prefix(n);
            sink->commit(n);
        }
        sink->finish([&](beast::error_code e) {
            written = e;
            stored = true;
            busy.reset();
        });
    };
    net::post(io, next);
    io.run();
    disk.join();
    if (!stored) fuzz::fail("the upload sink never finished");
    if (written) return false;
    take_digests(*sink, req);
    return true;
}

// An object upload: its head checked before the body is read, the body of
// its declared length stored, then the handler.
bool upload(fuzz::server_state& state, std::string_view input, connection& conn, head_reader& head, api_request& req,
            bool keep_alive) {
    if (auto refusal = refuse_upload(req, state.ctx()))
        return answered(state, input, req, std::move(*refusal), keep_alive);
    const std::uint64_t length = head.parser().content_length().value_or(0);
    const std::string body = conn.take(length);
    req.body_file = storage::new_upload_file(state.objects_dir());
    // A body cut short is never answered: the session waits for the rest.
    const bool whole = store_body(req, body) && body.size() == length;
    const bool goes_on = whole && answered(state, input, req, state.dispatch(req), keep_alive);
    std::error_code removed;
    std::filesystem::remove(req.body_file, removed);
    return goes_on;
}

// A JSON body read with its limit, then the handler.
bool json_body(fuzz::server_state& state, std::string_view input, connection& conn, head_reader& head, api_request& req,
               bool keep_alive) {
    if (auto refusal = refuse_declared_body(head.parser(), req.path))
        return answered(state, input, req, std::move(*refusal), keep_alive);
    bhttp::request_parser<bhttp::string_body> text(std::move(head.parser()));
    text.body_limit(k_json_body_limit);
    if (auto ec = conn.read_body(text)) {
        auto refusal = refuse_body(ec, req.path);
        return refusal && answered(state, input, req, std::move(*refusal), keep_alive);
    }
    req.body = state.substitute(text.get().body());
    req.body_size = req.body.size();
    return answered(state, input, req, state.dispatch(req), keep_alive);
}

// An upgrade checked as the session checks it; no socket follows here, so
// the place an accepted one takes is given back.
void upgrade(fuzz::server_state& state, std::string_view input, const api_request& req) {
    if (auto refusal = refuse_upgrade(req, state.ctx())) {
        fuzz::check_answer(state, input, req, *refusal);
    } else {
        std::lock_guard lock(state.ctx().state_mutex);
        state.ctx().hub.release_socket(req.peer);
    }
}

// Answers one request of the pipeline; false when the connection ends.
bool answer_one(fuzz::server_state& state, std::string_view input, connection& conn) {
    head_reader head;
    const auto ec = conn.read_head(head);
    if (!ec) substitute(state, head.parser().get());
    auto d = decide_head(head.parser(), ec, "127.0.0.1");
    auto& req = d.request;
    switch (d.next) {
    case head_decision::step::close:
    case head_decision::step::fail:
        return false;
    case head_decision::step::refuse:
        return answered(state, input, req, std::move(d.refusal), d.keep_alive);
    case head_decision::step::upgrade:
        upgrade(state, input, req);
        return false;
    case head_decision::step::read_on:
        break;
    }
    state.sign(req);
    if (auto fault = take_fault(state.ctx().fault_rules, head.parser(), req)) {
        if (fault->drop) return false;
        if (fault->status > 0)
            return answered(state, input, req, fault_answer(*fault, req, d.body_pending), d.keep_alive);
    }
    if (storage::is_object_upload(req)) return upload(state, input, conn, head, req, d.keep_alive);
    return json_body(state, input, conn, head, req, d.keep_alive);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::server_state state;
    state.restore();
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string input = state.substitute(raw);
    connection conn{raw, {}};
    for (int n = 0; n < k_most_requests; ++n)
        if (!answer_one(state, input, conn)) break;
    fuzz::check_untouched(state, input);
    return 0;
}
