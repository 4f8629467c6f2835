#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zorvu::realtime {

// One encoded text frame, immutable once made: a broadcast is encoded once
// and the same frame is queued for every socket it goes to.
using frame = std::shared_ptr<const std::string>;

// The hub's view of one WebSocket connection. send() and close() may be
// called from any thread; the session hops to its own strand.
class sink {
public:
    virtual ~sink() = default;
    virtual void send(frame text) = 0;
    virtual void close(std::uint16_t code, std::string reason) = 0;
    virtual std::uint64_t id() const = 0;
};

} // namespace zorvu::realtime
