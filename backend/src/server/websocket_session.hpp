#pragma once

#include "realtime/sink.hpp"
#include "server/services.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <string>

namespace zorvu {

// One realtime connection: suggested server timeouts, a message size limit
// (a longer message closes the socket with 1009), and a write queue bounded
// in bytes with one write in flight on the session's strand. A reader that
// falls further behind than the bound is closed; one that leaves its
// answers unread is read no further until it catches up.
class websocket_session : public realtime::sink, public std::enable_shared_from_this<websocket_session> {
public:
    websocket_session(boost::beast::ssl_stream<boost::beast::tcp_stream>&& stream, services& svc);
    ~websocket_session() override;
    // `peer` holds the place the upgrade took among the hub's sockets.
    void run(boost::beast::http::request<boost::beast::http::empty_body> request, std::string peer);

    void send(realtime::frame text) override;
    void close(std::uint16_t code, std::string reason) override;
    std::uint64_t id() const override { return m_id; }

private:
    void on_accept(boost::beast::error_code ec);
    void do_read();
    void on_read(boost::beast::error_code ec, std::size_t);
    void read_when_caught_up();
    void do_write();
    void on_write(boost::beast::error_code ec, std::size_t);
    void start_close(std::uint16_t code, const std::string& reason);
    void detach();

    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> m_ws;
    boost::beast::flat_buffer m_buffer;
    services& m_svc;
    std::string m_peer;
    boost::asio::steady_timer m_close_timer;
    std::deque<realtime::frame> m_queue; // waiting, after the one in flight
    realtime::frame m_in_flight;
    std::size_t m_queued_bytes = 0; // waiting and in flight
    bool m_closing = false;
    bool m_read_paused = false; // until the client reads what waits for it
    bool m_attached = false;
    std::uint64_t m_id;
    static std::atomic<std::uint64_t> s_next_id;
};

} // namespace zorvu
