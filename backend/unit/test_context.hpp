#pragma once

// What a handler context refers to, on an in-memory database, for tests
// that call handlers and the hub directly, without a socket.
#include "core/context.hpp"
#include "realtime/hub.hpp"

#include <filesystem>
#include <mutex>
#include <utility>

namespace zorvu::unit {

struct test_context {
  explicit test_context(std::filesystem::path objects_dir = {}) : dir(std::move(objects_dir)) {}

  config cfg;
  zorvu::clock clk;
  db::database database{":memory:"};
  realtime::hub hub;
  mailbox mail{false};
  faults fault_rules;
  recorder rec;
  secrets keys = secrets::generate();
  std::mutex mutex;
  std::filesystem::path dir;  // where object bodies go
  context ctx{cfg, clk, database, hub, mail, fault_rules, rec, keys, dir, mutex};
};

}  // namespace zorvu::unit
