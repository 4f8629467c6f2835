#pragma once

#include "core/context.hpp"
#include "http/router.hpp"

#include <boost/asio/ssl/context.hpp>

namespace zorvu {

// What the sessions share: the route table, the handler context and TLS.
struct services {
  const router& routes;
  context& ctx;
  boost::asio::ssl::context& tls;
};

}  // namespace zorvu
