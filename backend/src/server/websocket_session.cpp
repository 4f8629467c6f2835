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
constexpr std::size_t max_message = 1024 * 1024;
// What may wait for one socket's reader: a few of the largest messages. A
// reader further behind than that is closed rather than buffered for.
constexpr std::size_t max_queued_bytes = 4 * max_message;
// How long a socket the server closes gets to take its close frame before
// the connection is cut (a reader that never reads never takes it).
constexpr auto close_grace = std::chrono::seconds(5);
}  // namespace

std::atomic<std::uint64_t> websocket_session::s_next_id{1};

websocket_session::websocket_session(beast::ssl_stream<beast::tcp_stream>&& stream, services& svc)
    : m_ws(std::move(stream)), m_svc(svc), m_close_timer(m_ws.get_executor()), m_id(s_next_id++) {}

websocket_session::~websocket_session() = default;

void websocket_session::run(bhttp::request<bhttp::empty_body> request) {
  m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  m_ws.read_message_max(max_message);
  bool phoenix = request[bhttp::field::sec_websocket_protocol].find("phoenix") != std::string_view::npos;
  m_ws.set_option(websocket::stream_base::decorator([phoenix](websocket::response_type& res) {
    res.set(bhttp::field::server, "zorvu-backend");
    if (phoenix) res.set(bhttp::field::sec_websocket_protocol, "phoenix");
  }));
  m_ws.async_accept(request, beast::bind_front_handler(&websocket_session::on_accept, shared_from_this()));
}

void websocket_session::on_accept(beast::error_code ec) {
  if (ec) return fail(ec, "websocket accept");
  {
    std::lock_guard lock(m_svc.ctx.state_mutex);
    m_svc.ctx.hub.attach(shared_from_this());
    m_attached = true;
  }
  do_read();
}

void websocket_session::do_read() {
  m_ws.async_read(m_buffer, beast::bind_front_handler(&websocket_session::on_read, shared_from_this()));
}

void websocket_session::on_read(beast::error_code ec, std::size_t) {
  m_svc.idle.touch();
  if (ec) {
    detach();
    if (ec == websocket::error::message_too_big) return;
    return fail(ec, "websocket read");
  }
  std::string data = beast::buffers_to_string(m_buffer.data());
  m_buffer.consume(m_buffer.size());
  bool binary = m_ws.got_binary();
  try {
    std::lock_guard lock(m_svc.ctx.state_mutex);
    m_svc.ctx.hub.on_frame(*this, data, binary, m_svc.ctx);
  } catch (const std::exception& e) {
    // A message the hub could not handle ends this connection, not the server.
    std::cerr << "[backend] realtime message failed: " << e.what() << std::endl;
    close(websocket::close_code::internal_error, "internal error");
  }
  if (!m_closing) do_read();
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
    if (self->m_queued_bytes > 0 && self->m_queued_bytes + text->size() > max_queued_bytes) {
      std::cerr << "[backend] realtime connection " << self->m_id << " fell behind by more than "
                << max_queued_bytes / (1024 * 1024) << " MiB of messages; closing it" << std::endl;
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
  m_ws.async_write(net::buffer(*m_in_flight), beast::bind_front_handler(&websocket_session::on_write, shared_from_this()));
}

void websocket_session::on_write(beast::error_code ec, std::size_t) {
  m_queued_bytes -= m_in_flight->size();
  m_in_flight.reset();
  if (ec) {
    m_queue.clear();
    m_queued_bytes = 0;
    return fail(ec, "websocket write");
  }
  if (!m_queue.empty() && !m_closing) do_write();
}

void websocket_session::close(std::uint16_t code, std::string reason) {
  net::post(m_ws.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
    self->start_close(code, reason);
  });
}

void websocket_session::start_close(std::uint16_t code, const std::string& reason) {
  if (m_closing) return;
  m_closing = true;
  // What waits is dropped; the frame in flight stays until its write ends.
  m_queue.clear();
  m_queued_bytes = m_in_flight ? m_in_flight->size() : 0;
  m_close_timer.expires_after(close_grace);
  m_close_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    // Cancels the write, the read and the close handshake still waiting.
    beast::get_lowest_layer(self->m_ws).close();
  });
  m_ws.async_close(websocket::close_reason(websocket::close_code(code), reason), [self = shared_from_this()](beast::error_code) {
    self->m_close_timer.cancel();
    self->detach();
  });
}

}  // namespace zorvu
