#pragma once

#include "shell/core/app.hpp"
#include "shell/core/responder.hpp"

#include <string>

namespace zorvu {

// read_clipboard: the clipboard's text through the clipboard plug-in, or
// the plug-in's error text. Called from a worker; the clipboard itself is
// read on the main thread.
void read_clipboard(shell::app& application, shell::responder answer);

// copy_to_clipboard: the text as it came (no trimming, no limit) becomes
// the clipboard's whole content; null, or the plug-in's error text.
void copy_to_clipboard(shell::app& application, std::string text, shell::responder answer);

} // namespace zorvu
