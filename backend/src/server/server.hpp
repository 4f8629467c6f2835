#pragma once

#include "core/context.hpp"
#include "http/router.hpp"
#include "realtime/hub.hpp"
#include "server/services.hpp"
#include "server/upload_sink.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <csignal>
#include <memory>

namespace zorvu {

router build_routes();

// Owns the state of one run and serves it on 127.0.0.1.
class server {
public:
    explicit server(config cfg);
    ~server();
    // Binds; returns the port actually bound (useful with --port 0).
    std::uint16_t listen();
    void run();
    void stop();
    context& ctx() { return m_ctx; }

private:
    static constexpr std::size_t k_disk_threads = 3; // an upload's MD5, SHA-256 and writes
    // How long the server must see no activity before its heap is trimmed.
    static constexpr std::chrono::milliseconds k_idle_trim_period{1000};
    void do_accept();
    void on_accept_failed(boost::beast::error_code ec);
    void watch_idle();

    config m_cfg;
    zorvu::clock m_clock;
    std::unique_ptr<db::database> m_db;
    realtime::hub m_hub;
    mailbox m_mail;
    faults m_faults;
    recorder m_rec;
    secrets m_keys;
    // Before m_objects_dir: making that folder sets it.
    std::filesystem::path m_temp_root; // memory mode: removed on exit
    std::filesystem::path m_objects_dir;
    std::mutex m_state_mutex;
    context m_ctx;
    router m_routes;
    // Before m_ioc and m_disk: the upload sinks their handlers hold give
    // their pieces back to it when they go.
    piece_pool m_pieces{upload_sink::k_piece_size, upload_sink::k_pieces_in_flight};
    boost::asio::io_context m_ioc{1};
    // Digests and file writes of upload bodies, off the sessions' thread.
    // Declared after m_ioc: it stops first, and its tasks post to m_ioc.
    boost::asio::thread_pool m_disk{k_disk_threads};
    // Taken over from the start, so that a stop asked for as soon as the
    // listening line is out still ends cleanly.
    boost::asio::signal_set m_signals{m_ioc, SIGINT, SIGTERM};
    boost::asio::ssl::context m_tls;
    idle_trim m_idle;
    services m_svc;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_accept_retry;
    boost::asio::steady_timer m_idle_timer;
    bool m_accept_failing = false; // between the first failed accept and the next one that works
};

} // namespace zorvu
