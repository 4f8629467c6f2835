#pragma once

#include "shell/core/invocation.hpp"

namespace zorvu {

// The invoke handler: the program's own commands, called by the shell on the
// main thread for every name that is not a plug-in command. Takes the call
// (std::move) and returns true for one of its names; returns false, leaving
// the call untouched, for any other name (the shell then rejects it as not
// found).
bool route_command(shell::invocation& call);

} // namespace zorvu
