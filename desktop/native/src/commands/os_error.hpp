#pragma once

#include <string>

namespace zorvu {

// The system's message for an errno value, as the commands report it:
// "No such file or directory (os error 2)".
std::string os_error_text(int code);

} // namespace zorvu
