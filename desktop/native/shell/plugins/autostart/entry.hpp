#pragma once

#include "shell/core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

// The autostart entry: a desktop entry in the user's autostart folder that
// the session starts at login (the freedesktop autostart rules).
namespace shell::plugins::autostart {

// A command as the Exec line of a desktop entry: each argument quoted when
// it holds a character the format reserves (with `"`, `` ` ``, `$` and `\`
// escaped inside the quotes), `%` doubled, and every `\` doubled once more
// for the value's own escapes. An argument with a line break cannot be
// written: an error.
result<std::string> exec_line(const std::vector<std::string>& command);

// The entry's text: the program's name, the Exec line, its icon's name.
std::string entry_text(std::string_view name, std::string_view exec, std::string_view icon);

// Whether an entry's text starts the program: not when its main group says
// Hidden=true (a desktop's way of turning an entry off) or
// X-GNOME-Autostart-enabled=false.
bool starts_at_login(std::string_view text);

} // namespace shell::plugins::autostart
