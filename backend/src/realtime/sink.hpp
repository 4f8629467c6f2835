#pragma once

#include <cstdint>
#include <string>

namespace zorvu::realtime {

// The hub's view of one WebSocket connection. send() and close() may be
// called from any thread; the session hops to its own strand.
class sink {
 public:
  virtual ~sink() = default;
  virtual void send(std::string text) = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
  virtual std::uint64_t id() const = 0;
};

}  // namespace zorvu::realtime
