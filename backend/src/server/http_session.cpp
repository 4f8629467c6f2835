#include "server/http_session.hpp"

#include "http/cors.hpp"
#include "realtime/upgrade.hpp"
#include "server/dispatch.hpp"
#include "server/fail.hpp"
#include "server/refusals.hpp"
#include "server/response_message.hpp"
#include "server/websocket_session.hpp"
#include "storage/upload.hpp"

#include <boost/asio/dispatch.hpp>

#include <chrono>

namespace zorvu {

namespace beast = boost::beast;
namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr std::size_t k_header_read_size = 16 * 1024; // one TLS record
constexpr auto k_header_timeout = 30s;                // the TLS handshake, and each request's header
constexpr auto k_json_body_timeout = 60s;
constexpr auto k_upload_body_timeout = 120s;
constexpr auto k_linger_time = 5s; // reading what follows a request refused half-way
constexpr std::size_t k_drain_size = 16 * 1024;

} // namespace

http_session::http_session(net::ip::tcp::socket&& socket, services& svc)
    : m_stream(std::move(socket), svc.tls), m_svc(svc), m_timer(m_stream.get_executor()) {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(m_stream).socket();
    auto ep = sock.remote_endpoint(ec);
    if (!ec) m_peer = ep.address().to_string();
    // Small writes go out at once: with Nagle's algorithm a "100 Continue" or
    // a short answer waits for the client's delayed ACK of the session
    // tickets or of the previous answer, some 40 ms each time.
    sock.set_option(net::ip::tcp::no_delay(true), ec);
}

void http_session::run() {
    net::dispatch(m_stream.get_executor(), [self = shared_from_this()] {
        beast::get_lowest_layer(self->m_stream).expires_after(k_header_timeout);
        self->m_stream.async_handshake(net::ssl::stream_base::server,
                                       beast::bind_front_handler(&http_session::on_handshake, self));
    });
}

void http_session::on_handshake(beast::error_code ec) {
    if (ec) return fail(ec, "tls handshake");
    do_read_header();
}

void http_session::do_read_header() {
    cleanup_upload();
    m_request = api_request{};
    m_fault.reset();
    m_string_parser.reset();
    m_head.emplace();
    m_header_done = false;
    beast::get_lowest_layer(m_stream).expires_after(k_header_timeout);
    read_header_piece();
}

// The header is fed to its reader from what the buffer holds, and read on
// until the reader has it whole or gives up on it.
void http_session::read_header_piece() {
    if (auto ec = m_head->put(m_buffer); ec != bhttp::error::need_more) return on_read_header(ec);
    m_stream.async_read_some(m_buffer.prepare(k_header_read_size),
                             beast::bind_front_handler(&http_session::on_header_piece, shared_from_this()));
}

void http_session::on_header_piece(beast::error_code ec, std::size_t n) {
    if (ec == net::error::eof) return on_read_header(m_head->end_of_input());
    if (ec) return on_read_header(ec);
    m_buffer.commit(n);
    read_header_piece();
}

void http_session::on_read_header(beast::error_code ec) {
    m_svc.idle.touch();
    auto head = decide_head(m_head->parser(), ec, m_peer);
    m_request = std::move(head.request);
    m_header_done = head.header_done;
    m_keep_alive = head.keep_alive;
    m_body_pending = head.body_pending;
    switch (head.next) {
    case head_decision::step::close:
        return do_close();
    case head_decision::step::fail:
        return fail(ec, "read header");
    case head_decision::step::refuse:
        return respond(std::move(head.refusal));
    case head_decision::step::upgrade:
        return do_upgrade();
    case head_decision::step::read_on:
        return do_fault();
    }
}

void http_session::do_upgrade() {
    if (auto refusal = refuse_upgrade(m_request, m_svc.ctx)) return respond(std::move(*refusal));
    beast::get_lowest_layer(m_stream).expires_never();
    std::make_shared<websocket_session>(std::move(m_stream), m_svc)->run(m_head->parser().release(), m_request.peer);
}

void http_session::do_fault() {
    m_fault = take_fault(m_svc.ctx.fault_rules, m_head->parser(), m_request);
    if (!m_fault || m_fault->delay_ms <= 0) return on_fault({});
    m_timer.expires_after(std::chrono::milliseconds(m_fault->delay_ms));
    m_timer.async_wait(beast::bind_front_handler(&http_session::on_fault, shared_from_this()));
}

void http_session::on_fault(beast::error_code ec) {
    if (ec) return;
    if (m_fault && m_fault->drop) return drop();
    if (m_fault && m_fault->status > 0) return respond(fault_answer(*m_fault, m_request, m_body_pending));
    if (storage::is_object_upload(m_request)) return do_read_upload();
    do_read_body();
}

void http_session::do_read_body() {
    if (auto refusal = refuse_declared_body(m_head->parser(), m_request.path)) return respond(std::move(*refusal));
    m_string_parser.emplace(std::move(m_head->parser()));
    m_string_parser->body_limit(k_json_body_limit);
    beast::get_lowest_layer(m_stream).expires_after(k_json_body_timeout);
    bhttp::async_read(m_stream, m_buffer, *m_string_parser,
                      beast::bind_front_handler(&http_session::on_read_body, shared_from_this()));
}

void http_session::on_read_body(beast::error_code ec, std::size_t) {
    if (auto refusal = refuse_body(ec, m_request.path)) return respond(std::move(*refusal));
    if (ec) return fail(ec, "read body");
    m_request.body = std::move(m_string_parser->get().body());
    m_request.body_size = m_request.body.size();
    m_body_pending = false;
    handle();
}

void http_session::do_read_upload() {
    if (auto refusal = open_upload()) return respond(std::move(*refusal));
    // A client that waits for "100 Continue" (curl does, for large bodies)
    // gets it only once the signature has been accepted.
    if (!beast::iequals(m_head->parser().get()[bhttp::field::expect], "100-continue")) return read_upload_body();
    bhttp::async_write(m_stream, m_continue, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return fail(ec, "write continue");
        self->read_upload_body();
    });
}

// The upload's head is checked before its body is read, then the body's
// file is opened; the refusal otherwise.
std::optional<api_response> http_session::open_upload() {
    if (auto refusal = refuse_upload(m_request, m_svc.ctx)) return refusal;
    m_request.body_file = storage::new_upload_file(m_svc.ctx.objects_dir);
    m_upload = std::make_shared<upload_sink>(m_stream.get_executor(), m_svc.disk, m_svc.pieces,
                                             storage::upload_digests_for(m_request));
    m_upload_left = m_head->parser().content_length().value_or(0);
    beast::error_code ec;
    m_upload->open(m_request.body_file, ec);
    if (!ec) return std::nullopt;
    auto r = refusals::object_not_stored();
    r.close = true;
    return r;
}

void http_session::read_upload_body() {
    // One deadline for the whole body, on a timer of its own: the stream's
    // expiry would arm and cancel a timer for every TLS record read.
    beast::get_lowest_layer(m_stream).expires_never();
    m_timer.expires_after(k_upload_body_timeout);
    m_timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (auto self = weak.lock(); self && !ec) beast::get_lowest_layer(self->m_stream).close();
    });
    read_upload_piece();
}

// The body is read straight into the sink's pieces, never past the declared
// length, so whatever follows it stays in m_buffer for the next request.
void http_session::read_upload_piece() {
    if (m_upload_left == 0)
        return m_upload->finish(beast::bind_front_handler(&http_session::on_upload_stored, shared_from_this()));
    auto room = m_upload->space();
    if (room.size() == 0)
        return m_upload->when_space(beast::bind_front_handler(&http_session::read_upload_piece, shared_from_this()));
    if (room.size() > m_upload_left) room = net::buffer(room.data(), std::size_t(m_upload_left));
    if (m_buffer.size() > 0) {
        // Bytes of the body that the header read took along.
        auto n = net::buffer_copy(room, m_buffer.data());
        m_buffer.consume(n);
        return on_upload_read({}, n);
    }
    m_stream.async_read_some(room, beast::bind_front_handler(&http_session::on_upload_read, shared_from_this()));
}

void http_session::on_upload_read(beast::error_code ec, std::size_t n) {
    if (ec) {
        m_timer.cancel();
        cleanup_upload();
        return fail(ec, "read body");
    }
    m_upload->commit(n);
    m_upload_left -= n;
    read_upload_piece();
}

void http_session::on_upload_stored(beast::error_code ec) {
    m_timer.cancel();
    m_body_pending = false;
    if (ec) return respond(refusals::object_not_stored());
    take_digests(*m_upload, m_request);
    handle();
}

void http_session::handle() {
    api_response r;
    {
        std::lock_guard lock(m_svc.ctx.state_mutex);
        r = dispatch(m_svc.routes, m_request, m_svc.ctx);
    }
    respond(std::move(r));
}

void http_session::respond(api_response r) {
    if (r.drop) return beast::get_lowest_layer(m_stream).close();
    cors::decorate(r, m_request, m_svc.ctx.cfg.allowed_origins);
    m_svc.ctx.rec.request({{"method", std::string(bhttp::to_string(m_request.method))},
                           {"path", m_request.path},
                           {"status", int(r.status)},
                           {"at", iso8601_ms(m_svc.ctx.clock.now_ms())}});
    bool close = r.close || !m_keep_alive;
    auto message = response_message(std::move(r), m_request.method == bhttp::verb::head, close);
    beast::async_write(m_stream, std::move(message),
                       beast::bind_front_handler(&http_session::on_write, shared_from_this(), close));
}

void http_session::on_write(bool close, beast::error_code ec, std::size_t) {
    cleanup_upload();
    if (ec) return fail(ec, "write");
    if (close && (!m_header_done || m_body_pending)) return linger_close();
    if (close) return do_close();
    do_read_header();
}

void http_session::cleanup_upload() {
    // Pieces still with the pool keep the sink, and the file, until they are done.
    m_upload.reset();
    if (!m_request.body_file.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_request.body_file, ec);
        m_request.body_file.clear();
    }
}

void http_session::do_close() {
    beast::get_lowest_layer(m_stream).expires_after(5s);
    m_stream.async_shutdown(
        [self = shared_from_this()](beast::error_code) { beast::get_lowest_layer(self->m_stream).close(); });
}

// An armed fault drops the connection without an answer.
void http_session::drop() {
    beast::error_code ec;
    beast::get_lowest_layer(m_stream).socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(m_stream).close();
}

// The answer went out before all of the request was read (a refused header
// or body). Closing at once, with the client's bytes unread, would make
// the kernel reset the connection, and the client's side then drops the
// answer it has not read yet: the connection is half closed instead, and
// what still comes is read and dropped, unparsed, until the client closes
// or k_linger_time has passed.
void http_session::linger_close() {
    auto& socket = beast::get_lowest_layer(m_stream).socket();
    beast::error_code ec;
    socket.shutdown(net::ip::tcp::socket::shutdown_send, ec);
    if (ec) return beast::get_lowest_layer(m_stream).close();
    m_timer.expires_after(k_linger_time);
    m_timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (auto self = weak.lock(); self && !ec) beast::get_lowest_layer(self->m_stream).close();
    });
    m_drain = std::make_unique<char[]>(k_drain_size);
    drain();
}

void http_session::drain() {
    beast::get_lowest_layer(m_stream).socket().async_read_some(
        net::buffer(m_drain.get(), k_drain_size), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) return self->drain();
            self->m_timer.cancel();
            beast::get_lowest_layer(self->m_stream).close();
        });
}

} // namespace zorvu
