#include "commands/router.hpp"

namespace zorvu {

bool route_command(shell::invocation&) {
    // The ten native commands come here, each matched by its exact name.
    return false;
}

} // namespace zorvu
