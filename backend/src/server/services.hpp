#pragma once

#include "core/context.hpp"
#include "http/router.hpp"
#include "server/idle_trim.hpp"
#include "server/piece_pool.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zorvu {

// What the sessions share: the route table, the handler context, TLS, the
// threads that digest and write upload bodies and the buffers they read
// them into, and the record of activity that tells when the server has
// gone quiet.
struct services {
    const router& routes;
    context& ctx;
    boost::asio::ssl::context& tls;
    boost::asio::thread_pool& disk;
    piece_pool& pieces;
    idle_trim& idle;
};

} // namespace zorvu
