#pragma once

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/faults.hpp"
#include "core/mailbox.hpp"
#include "core/recorder.hpp"
#include "core/secrets.hpp"
#include "db/sqlite.hpp"

#include <filesystem>
#include <mutex>

namespace zorvu {

namespace realtime {
class hub;
}

// Everything a handler may use; handlers get it by reference and hold no
// state of their own. Handlers run one at a time under `state_mutex`, so the
// database, the hub and the object index see serialized work.
struct context {
    const config& cfg;
    zorvu::clock& clock;
    db::database& db;
    realtime::hub& hub;
    mailbox& mail;
    faults& fault_rules;
    recorder& rec;
    const secrets& keys;
    std::filesystem::path objects_dir; // object bodies, under hashed names
    std::mutex& state_mutex;
};

} // namespace zorvu
