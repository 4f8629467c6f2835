#pragma once

#include "http/message.hpp"
#include "server/request_head.hpp"
#include "server/services.hpp"
#include "server/upload_sink.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <memory>
#include <optional>

namespace zorvu {

// One TLS connection speaking HTTP/1.1: a timeout per read, a header and a
// body limit, one request at a time (a pipeline of depth one), and the
// hand-over to a WebSocket session on the realtime path.
class http_session : public std::enable_shared_from_this<http_session> {
public:
    http_session(boost::asio::ip::tcp::socket&& socket, services& svc);
    void run();

private:
    void on_handshake(boost::beast::error_code ec);
    void do_read_header();
    void read_header_piece();
    void on_header_piece(boost::beast::error_code ec, std::size_t n);
    void on_read_header(boost::beast::error_code ec);
    void do_upgrade();
    void do_fault();
    void on_fault(boost::beast::error_code ec);
    void do_read_body();
    void on_read_body(boost::beast::error_code ec, std::size_t);
    void do_read_upload();
    std::optional<api_response> open_upload();
    void read_upload_body();
    void read_upload_piece();
    void on_upload_read(boost::beast::error_code ec, std::size_t n);
    void on_upload_stored(boost::beast::error_code ec);
    void handle();
    void respond(api_response response);
    void on_write(bool close, boost::beast::error_code ec, std::size_t);
    void do_close();
    void drop();
    void linger_close();
    void drain();
    void cleanup_upload();

    boost::beast::ssl_stream<boost::beast::tcp_stream> m_stream;
    boost::beast::flat_buffer m_buffer;
    services& m_svc;
    boost::asio::steady_timer m_timer;
    std::optional<head_reader> m_head;
    std::optional<bhttp::request_parser<bhttp::string_body>> m_string_parser;
    std::shared_ptr<upload_sink> m_upload;
    std::uint64_t m_upload_left = 0; // bytes of the body still to read
    bool m_header_done = false;      // the request's header was read whole
    std::unique_ptr<char[]> m_drain; // what follows a refused request is read into it and dropped
    std::optional<faults::rule> m_fault;
    bhttp::response<bhttp::empty_body> m_continue{bhttp::status::continue_, 11};
    api_request m_request;
    bool m_keep_alive = true;
    bool m_body_pending = false;
    std::string m_peer;
};

} // namespace zorvu
