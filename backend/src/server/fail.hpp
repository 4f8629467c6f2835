#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <iostream>

namespace zorvu {

// Connection errors: normal ends are silent, the rest names the step and the
// error, never a payload.
inline void fail(boost::beast::error_code ec, const char* what) {
    namespace net = boost::asio;
    if (ec == net::error::operation_aborted || ec == boost::beast::websocket::error::closed ||
        ec == net::ssl::error::stream_truncated || ec == net::error::eof || ec == net::error::connection_reset ||
        ec == boost::beast::error::timeout || ec == net::error::broken_pipe)
        return;
    std::cerr << "[backend] " << what << ": " << ec.message() << std::endl;
}

} // namespace zorvu
