#pragma once

#include "shell/core/invocation.hpp"

namespace zorvu {

// The invoke handler: the program's own commands, called by the shell on the
// main thread for every name that is not a plug-in command. Takes the call
// (std::move) and returns true for one of its names; returns false, leaving
// the call untouched, for any other name (the shell then rejects it as not
// found).
//
// Arguments are read from the call's JSON object by their exact keys, in
// the order of each command's table row; the application handle and the
// managed TrayAnchor are never read from the page. The three frame commands
// run at once on the main thread, the seven others as tasks on the worker
// pool (save_file's write on the blocking pool). Every call is answered
// exactly once.
bool route_command(shell::invocation& call);

} // namespace zorvu
