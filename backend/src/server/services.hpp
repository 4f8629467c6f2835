#pragma once

#include "core/context.hpp"
#include "http/router.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zorvu {

// What the sessions share: the route table, the handler context, TLS, and
// the threads that digest and write upload bodies.
struct services {
  const router& routes;
  context& ctx;
  boost::asio::ssl::context& tls;
  boost::asio::thread_pool& disk;
};

}  // namespace zorvu
