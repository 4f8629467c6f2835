#include "server/http_session.hpp"

#include "crypto/encoding.hpp"
#include "http/cors.hpp"
#include "http/errors.hpp"
#include "http/surface.hpp"
#include "realtime/upgrade.hpp"
#include "server/dispatch.hpp"
#include "server/fail.hpp"
#include "server/streamed_file_body.hpp"
#include "server/upload_sink.hpp"
#include "server/websocket_session.hpp"
#include "storage/upload.hpp"

#include <boost/beast/websocket.hpp>

#include <boost/asio/dispatch.hpp>

#include <chrono>

namespace zorvu {

namespace beast = boost::beast;
namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr std::size_t header_limit = 16 * 1024;
constexpr std::size_t header_read_size = 16 * 1024;  // one TLS record
constexpr std::uint64_t json_body_limit = 1024 * 1024;
constexpr std::uint64_t object_body_limit = 64ull * 1024 * 1024;
constexpr auto upload_body_timeout = 120s;
constexpr auto linger_time = 5s;           // reading what follows a request refused half-way
constexpr std::size_t drain_size = 16 * 1024;

// Errors of the parser that mean the client sent something that is not
// HTTP (as opposed to a connection that ended or timed out).
bool malformed(beast::error_code ec) {
  using e = bhttp::error;
  for (auto bad : {e::bad_line_ending, e::bad_method, e::bad_target, e::bad_version, e::bad_field,
                   e::bad_value, e::bad_content_length, e::bad_transfer_encoding, e::bad_chunk,
                   e::bad_chunk_extension, e::bad_obs_fold, e::multiple_content_length})
    if (ec == bad) return true;
  return false;
}

// Framing the parser lets through but that leaves the body's length open to
// two readings: more than one Content-Length (even equal ones, or a list),
// or a Transfer-Encoding whose last coding is not chunked.
bool ambiguous_framing(const bhttp::request_parser<bhttp::empty_body>& parser) {
  const auto& h = parser.get();
  auto lengths = h.count(bhttp::field::content_length);
  if (lengths > 1) return true;
  if (lengths == 1) {
    auto v = h[bhttp::field::content_length];
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return true;
  }
  return h.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked();
}
}  // namespace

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
    beast::get_lowest_layer(self->m_stream).expires_after(30s);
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
  m_header.emplace();
  m_header->header_limit(header_limit);
  m_header->body_limit(object_body_limit);
  m_header_bytes = 0;
  m_header_done = false;
  beast::get_lowest_layer(m_stream).expires_after(30s);
  read_header_piece();
}

// Beast's parser holds each buffer it is given to its header limit on its
// own and drops the lines it has parsed, so a header of many short lines
// would pass it read by read: the session feeds the parser itself, counts
// every byte of the header across the reads (those parsed and those still
// waiting for the line they end) and gives the parser what is left of the
// limit.
void http_session::read_header_piece() {
  if (m_buffer.size() > 0) {
    beast::error_code ec;
    auto used = m_header->put(m_buffer.data(), ec);
    m_buffer.consume(used);
    m_header_bytes += used;
    if (ec != bhttp::error::need_more) return on_read_header(ec, m_header_bytes);
    // The header has not ended yet, so every byte still in the buffer is
    // of the header too.
    if (m_header_bytes + m_buffer.size() >= header_limit) return on_read_header(bhttp::error::header_limit, m_header_bytes);
    m_header->header_limit(std::uint32_t(header_limit - m_header_bytes));
  }
  m_stream.async_read_some(m_buffer.prepare(header_read_size),
                           beast::bind_front_handler(&http_session::on_header_piece, shared_from_this()));
}

void http_session::on_header_piece(beast::error_code ec, std::size_t n) {
  if (ec == net::error::eof) {
    // A connection that ends between requests is a normal end; one that
    // ends inside a header cut the request short.
    ec = m_header->got_some() ? beast::error_code(bhttp::error::partial_message) : beast::error_code(bhttp::error::end_of_stream);
    return on_read_header(ec, m_header_bytes);
  }
  if (ec) return on_read_header(ec, m_header_bytes);
  m_buffer.commit(n);
  read_header_piece();
}

void http_session::on_read_header(beast::error_code ec, std::size_t) {
  m_svc.idle.touch();
  if (ec == bhttp::error::end_of_stream) return do_close();
  if (ec == bhttp::error::body_limit) {
    // Declared length over the largest object: answered without reading it.
    std::string path(http_util::path_of(std::string(m_header->get().target())));
    auto r = surface_of(path) == surface::object_store
                 ? s3_error(bhttp::status::payload_too_large, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size of 64 MiB.")
                 : surface_error(path, bhttp::status::payload_too_large, "payload_too_large", "The request body is too large.");
    r.close = true;
    m_keep_alive = false;
    return respond(std::move(r));
  }
  if (ec == bhttp::error::header_limit) {
    m_keep_alive = false;
    auto path = http_util::path_of(std::string_view(m_header->get().target()));
    auto r = surface_of(path) == surface::object_store
                 ? s3_error(bhttp::status::request_header_fields_too_large, "RequestHeaderSectionTooLarge",
                            "Your request header section exceeds the maximum allowed size.")
                 : surface_error(path, bhttp::status::request_header_fields_too_large, "header_too_large",
                                 "The request header is larger than 16 KiB.");
    r.close = true;
    return respond(std::move(r));
  }
  if (ec) {
    if (malformed(ec)) {
      m_keep_alive = false;
      auto r = web_error(bhttp::status::bad_request, "bad_request", "The request could not be read.");
      r.close = true;
      return respond(std::move(r));
    }
    return fail(ec, "read header");
  }
  if (ambiguous_framing(*m_header)) {
    m_keep_alive = false;
    auto r = web_error(bhttp::status::bad_request, "bad_request", "The length of the request body is ambiguous.");
    r.close = true;
    return respond(std::move(r));
  }
  m_header_done = true;
  auto& h = m_header->get();
  m_keep_alive = h.keep_alive();
  m_body_pending = h.has_content_length() ? m_header->content_length().value_or(0) > 0 : h.chunked();
  m_request.method = h.method();
  m_request.target = std::string(h.target());
  m_request.path = std::string(http_util::path_of(m_request.target));
  m_request.headers = h.base();
  m_request.peer = m_peer;
  auto query = http_util::parse_query(http_util::query_of(m_request.target));
  if (!query) {
    auto r = surface_error(m_request.path, bhttp::status::bad_request, "bad_request", "The query string is malformed.");
    r.close = m_body_pending;
    return respond(std::move(r));
  }
  m_request.query = std::move(*query);

  if (beast::websocket::is_upgrade(h)) {
    api_response refusal;
    try {
      std::lock_guard lock(m_svc.ctx.state_mutex);
      refusal = realtime::check_upgrade(m_request, m_svc.ctx);
    } catch (const std::exception&) {
      refusal = web_error(bhttp::status::internal_server_error, "internal_error", "The server failed to answer.");
    }
    if (refusal.status != bhttp::status::switching_protocols) {
      refusal.close = true;
      return respond(std::move(refusal));
    }
    beast::get_lowest_layer(m_stream).expires_never();
    std::make_shared<websocket_session>(std::move(m_stream), m_svc)->run(m_header->release(), m_request.peer);
    return;
  }

  if (m_request.method != bhttp::verb::options) m_fault = m_svc.ctx.fault_rules.take(std::string(h.method_string()), m_request.path);
  if (m_fault && m_fault->delay_ms > 0) {
    m_timer.expires_after(std::chrono::milliseconds(m_fault->delay_ms));
    m_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->after_fault();
    });
    return;
  }
  after_fault();
}

void http_session::after_fault() {
  if (m_fault && m_fault->drop) {
    beast::error_code ec;
    beast::get_lowest_layer(m_stream).socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(m_stream).close();
    return;
  }
  if (m_fault && m_fault->status > 0) {
    auto status = bhttp::status(m_fault->status);
    api_response r = m_fault->body.empty()
                         ? surface_error(m_request.path, status, "injected_fault", "Injected fault.")
                         : text_response(status, "application/json; charset=utf-8", m_fault->body);
    r.close = m_body_pending;
    return respond(std::move(r));
  }
  read_body();
}

void http_session::read_body() {
  if (storage::is_object_upload(m_request)) {
    api_response refusal;
    try {
      std::lock_guard lock(m_svc.ctx.state_mutex);
      refusal = storage::precheck_upload(m_request, m_svc.ctx);
    } catch (const std::exception&) {
      refusal = s3_error(bhttp::status::internal_server_error, "InternalError", "The server failed to answer.");
    }
    if (refusal.status != bhttp::status::continue_) {
      refusal.close = true;
      return respond(std::move(refusal));
    }
    m_request.body_file = m_svc.ctx.objects_dir / "tmp" / (crypto::random_hex(16) + ".part");
    m_upload = std::make_shared<upload_sink>(m_stream.get_executor(), m_svc.disk, m_svc.pieces,
                                             storage::upload_digests_for(m_request));
    m_upload_left = m_header->content_length().value_or(0);
    beast::error_code ec;
    m_upload->open(m_request.body_file, ec);
    if (ec) {
      auto r = s3_error(bhttp::status::internal_server_error, "InternalError", "The object could not be stored.");
      r.close = true;
      return respond(std::move(r));
    }
    // A client that waits for "100 Continue" (curl does, for large bodies)
    // gets it only once the signature has been accepted.
    if (beast::iequals(m_header->get()[bhttp::field::expect], "100-continue")) {
      bhttp::async_write(m_stream, m_continue, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return fail(ec, "write continue");
        self->read_upload_body();
      });
      return;
    }
    read_upload_body();
    return;
  }
  // The header parser accepted up to the object limit; a declared length
  // over the JSON limit is refused before any of it is read.
  if (m_header->content_length() && *m_header->content_length() > json_body_limit) {
    auto r = surface_error(m_request.path, bhttp::status::payload_too_large, "payload_too_large", "The request body is too large.");
    r.close = true;
    return respond(std::move(r));
  }
  m_string_parser.emplace(std::move(*m_header));
  m_string_parser->body_limit(json_body_limit);
  beast::get_lowest_layer(m_stream).expires_after(60s);
  bhttp::async_read(m_stream, m_buffer, *m_string_parser,
                    beast::bind_front_handler(&http_session::on_read_body, shared_from_this()));
}

void http_session::read_upload_body() {
  // One deadline for the whole body, on a timer of its own: the stream's
  // expiry would arm and cancel a timer for every TLS record read.
  beast::get_lowest_layer(m_stream).expires_never();
  m_timer.expires_after(upload_body_timeout);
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
  if (room.size() == 0) return m_upload->when_space(beast::bind_front_handler(&http_session::read_upload_piece, shared_from_this()));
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
  if (ec) return respond(s3_error(bhttp::status::internal_server_error, "InternalError", "The object could not be stored."));
  m_request.body_size = m_upload->size();
  m_request.body_md5_hex = m_upload->md5_hex();
  m_request.body_sha256_hex = m_upload->sha256_hex();
  m_request.body_checksum = m_upload->checksum();
  handle();
}

void http_session::on_read_body(beast::error_code ec, std::size_t) {
  if (ec == bhttp::error::body_limit) {
    auto r = surface_error(m_request.path, bhttp::status::payload_too_large, "payload_too_large", "The request body is too large.");
    r.close = true;
    return respond(std::move(r));
  }
  if (malformed(ec)) {
    auto r = surface_error(m_request.path, bhttp::status::bad_request, "bad_request", "The request body could not be read.");
    r.close = true;
    return respond(std::move(r));
  }
  if (ec) return fail(ec, "read body");
  m_request.body = std::move(m_string_parser->get().body());
  m_request.body_size = m_request.body.size();
  m_body_pending = false;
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
  if (r.drop) {
    beast::get_lowest_layer(m_stream).close();
    return;
  }
  cors::decorate(r, m_request, m_svc.ctx.cfg.allowed_origins);
  m_svc.ctx.rec.request({{"method", std::string(bhttp::to_string(m_request.method))},
                         {"path", m_request.path},
                         {"status", int(r.status)},
                         {"at", iso8601_ms(m_svc.ctx.clock.now_ms())}});
  bool close = r.close || !m_keep_alive;
  bool head = m_request.method == bhttp::verb::head;
  auto fill = [&](auto& res) {
    res.version(11);
    res.result(r.status);
    res.set(bhttp::field::server, "zorvu-backend");
    if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
    for (auto& [k, v] : r.headers) res.insert(k, v);
    res.keep_alive(!close);
  };
  if (r.file && !head) {
    streamed_file_body::value_type body;
    body.file = std::move(*r.file);
    body.offset = r.file_offset;
    body.length = r.file_size;
    bhttp::response<streamed_file_body> res{std::piecewise_construct, std::make_tuple(std::move(body))};
    fill(res);
    res.prepare_payload();
    bhttp::message_generator msg(std::move(res));
    beast::async_write(m_stream, std::move(msg), beast::bind_front_handler(&http_session::on_write, shared_from_this(), close));
    return;
  }
  bhttp::response<bhttp::string_body> res;
  fill(res);
  if (head) {
    // What a GET would send; a 304 sends no length of its own.
    if (r.status != bhttp::status::not_modified) res.content_length(r.file ? r.file_size : r.body.size());
  } else {
    res.body() = std::move(r.body);
    res.prepare_payload();
  }
  bhttp::message_generator msg(std::move(res));
  beast::async_write(m_stream, std::move(msg), beast::bind_front_handler(&http_session::on_write, shared_from_this(), close));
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
  m_stream.async_shutdown([self = shared_from_this()](beast::error_code) {
    beast::get_lowest_layer(self->m_stream).close();
  });
}

// The answer went out before all of the request was read (a refused header
// or body). Closing at once, with the client's bytes unread, would make
// the kernel reset the connection, and the client's side then drops the
// answer it has not read yet: the connection is half closed instead, and
// what still comes is read and dropped, unparsed, until the client closes
// or linger_time has passed.
void http_session::linger_close() {
  auto& socket = beast::get_lowest_layer(m_stream).socket();
  beast::error_code ec;
  socket.shutdown(net::ip::tcp::socket::shutdown_send, ec);
  if (ec) return beast::get_lowest_layer(m_stream).close();
  m_timer.expires_after(linger_time);
  m_timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (auto self = weak.lock(); self && !ec) beast::get_lowest_layer(self->m_stream).close();
  });
  m_drain = std::make_unique<char[]>(drain_size);
  drain();
}

void http_session::drain() {
  beast::get_lowest_layer(m_stream).socket().async_read_some(
      net::buffer(m_drain.get(), drain_size), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) return self->drain();
        self->m_timer.cancel();
        beast::get_lowest_layer(self->m_stream).close();
      });
}

}  // namespace zorvu
