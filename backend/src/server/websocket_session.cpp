#include "server/websocket_session.hpp"

#include "realtime/hub.hpp"
#include "server/fail.hpp"

#include <chrono>
#include <iostream>

namespace zorvu {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {
// The longest message a client may send; a longer one closes its socket
// with 1009 (too big).
constexpr std::size_t k_max_message = 1024 * 1024;
// The read buffer's room kept between messages.
constexpr std::size_t k_kept_read_buffer = 64 * 1024;
// What may wait for one socket's reader: a few of the largest messages. A
// reader further behind than that is closed rather than buffered for.
constexpr std::size_t k_max_queued_bytes = 4 * k_max_message;
// A client that leaves more than this unread is read no further until it
// catches up: asking cannot grow its queue, only others' broadcasts can.
constexpr std::size_t k_max_unread_answers = 64 * 1024;
// How long a socket the server closes gets to take its close frame before
// the connection is cut (a reader that never reads never takes it).
constexpr auto k_close_grace = std::chrono::seconds(5);
} // namespace

std::atomic<std::uint64_t> websocket_session::s_next_id{1};

websocket_session::websocket_session(beast::ssl_stream<beast::tcp_stream>&& stream, services& svc)
    : m_ws(std::move(stream)), m_svc(svc), m_close_timer(m_ws.get_executor()), m_id(s_next_id++) {}

websocket_session::~websocket_session() = default;

void websocket_session::run(bhttp::request<bhttp::empty_body> request, std::string peer) {
    m_peer = std::move(peer);
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The size limit is this session's own (on_read): the stream's would cut
    // the connection while the client still sends, and the client would see
    // no close code.
    m_ws.read_message_max(0);
    bool phoenix = request[bhttp::field::sec_websocket_protocol].find("phoenix") != std::string_view::npos;
    m_ws.set_option(websocket::stream_base::decorator([phoenix](websocket::response_type& res) {
        res.set(bhttp::field::server, "zorvu-backend");
        if (phoenix) res.set(bhttp::field::sec_websocket_protocol, "phoenix");
    }));
    m_ws.async_accept(request, beast::bind_front_handler(&websocket_session::on_accept, shared_from_this()));
}

void websocket_session::on_accept(beast::error_code ec) {
    {
        std::lock_guard lock(m_svc.ctx.state_mutex);
        if (ec) m_svc.ctx.hub.release_socket(m_peer);
        else m_svc.ctx.hub.attach(shared_from_this(), m_peer);
    }
    if (ec) return fail(ec, "websocket accept");
    m_attached = true;
    do_read();
}

void websocket_session::do_read() {
    // At most one byte past the limit, so that a longer message is known.
    m_ws.async_read_some(m_buffer, k_max_message + 1 - m_buffer.size(),
                         beast::bind_front_handler(&websocket_session::on_read, shared_from_this()));
}

void websocket_session::on_read(beast::error_code ec, std::size_t) {
    m_svc.idle.touch();
    if (ec) {
        detach();
        return fail(ec, "websocket read");
    }
    if (m_buffer.size() > k_max_message) {
        // The close handshake reads and drops the rest of the message.
        m_buffer.clear();
        m_buffer.shrink_to_fit();
        return start_close(websocket::close_code::too_big, "message too big");
    }
    if (!m_ws.is_message_done()) return do_read();
    std::string data = beast::buffers_to_string(m_buffer.data());
    m_buffer.consume(m_buffer.size());
    // An idle socket keeps no room for the largest message it once sent.
    if (m_buffer.capacity() > k_kept_read_buffer) m_buffer.shrink_to_fit();
    bool binary = m_ws.got_binary();
    try {
        std::lock_guard lock(m_svc.ctx.state_mutex);
        m_svc.ctx.hub.on_frame(*this, data, binary, m_svc.ctx);
    } catch (const std::exception& e) {
        // A message the hub could not handle ends this connection, not the server.
        std::cerr << "[backend] realtime message failed: " << e.what() << std::endl;
        close(websocket::close_code::internal_error, "internal error");
    }
    // The answers to this message were posted just now: the next read is
    // posted behind them, so that it sees them queued.
    net::post(m_ws.get_executor(), [self = shared_from_this()] { self->read_when_caught_up(); });
}

void websocket_session::read_when_caught_up() {
    if (m_closing) return;
    if (m_queued_bytes <= k_max_unread_answers) return do_read();
    // Resumed by on_write; a reader that never catches up is closed by the
    // stream's idle timeout, as nothing is read from it meanwhile.
    m_read_paused = true;
}

void websocket_session::detach() {
    if (!m_attached) return;
    m_attached = false;
    std::lock_guard lock(m_svc.ctx.state_mutex);
    m_svc.ctx.hub.detach(m_id);
}

void websocket_session::send(realtime::frame text) {
    net::post(m_ws.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
        if (self->m_closing) return;
        if (self->m_queued_bytes > 0 && self->m_queued_bytes + text->size() > k_max_queued_bytes) {
            std::cerr << "[backend] realtime connection " << self->m_id << " fell behind by more than "
                      << k_max_queued_bytes / (1024 * 1024) << " MiB of messages; closing it" << std::endl;
            self->start_close(websocket::close_code::policy_error, "slow consumer");
            return;
        }
        self->m_queued_bytes += text->size();
        self->m_queue.push_back(std::move(text));
        if (!self->m_in_flight) self->do_write();
    });
}

void websocket_session::do_write() {
    m_in_flight = std::move(m_queue.front());
    m_queue.pop_front();
    m_ws.text(true);
    m_ws.async_write(net::buffer(*m_in_flight),
                     beast::bind_front_handler(&websocket_session::on_write, shared_from_this()));
}

void websocket_session::on_write(beast::error_code ec, std::size_t) {
    m_queued_bytes -= m_in_flight->size();
    m_in_flight.reset();
    if (ec) {
        m_queue.clear();
        m_queued_bytes = 0;
        // With no read pending, nothing else ends the connection's place in the hub.
        if (m_read_paused) detach();
        return fail(ec, "websocket write");
    }
    if (!m_queue.empty() && !m_closing) do_write();
    if (m_read_paused && !m_closing && m_queued_bytes <= k_max_unread_answers) {
        m_read_paused = false;
        do_read();
    }
}

void websocket_session::close(std::uint16_t code, std::string reason) {
    net::post(m_ws.get_executor(),
              [self = shared_from_this(), code, reason = std::move(reason)] { self->start_close(code, reason); });
}

void websocket_session::start_close(std::uint16_t code, const std::string& reason) {
    if (m_closing) return;
    m_closing = true;
    // What waits is dropped; the frame in flight stays until its write ends.
    m_queue.clear();
    m_queued_bytes = m_in_flight ? m_in_flight->size() : 0;
    m_close_timer.expires_after(k_close_grace);
    m_close_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        // Cancels the write, the read and the close handshake still waiting.
        beast::get_lowest_layer(self->m_ws).close();
    });
    m_ws.async_close(websocket::close_reason(websocket::close_code(code), reason),
                     [self = shared_from_this()](beast::error_code) {
                         self->m_close_timer.cancel();
                         self->detach();
                     });
}

} // namespace zorvu
