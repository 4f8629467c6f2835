#pragma once

#include "shell/ground/result.hpp"

#include <optional>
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

// The Exec value of an entry's main group as written (the value's own
// escapes kept); nothing when it has none.
std::optional<std::string> exec_value(std::string_view text);

// An Exec value (as written) without its field codes: the arguments that
// are one field code (%u, %F, ...) go, "%%" stays. What the application's
// installed desktop entry runs when nothing is opened with it.
std::string without_field_codes(std::string_view exec);

// The entry's text with `exec` as its main group's Exec value; everything
// else stays as it is.
std::string with_exec(std::string_view text, std::string_view exec);

// Whether an entry's text starts the program: not when its main group says
// Hidden=true (a desktop's way of turning an entry off) or
// X-GNOME-Autostart-enabled=false.
bool starts_at_login(std::string_view text);

} // namespace shell::plugins::autostart
