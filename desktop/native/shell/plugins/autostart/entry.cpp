/*
 * Builds, reads and changes desktop entry text purely on strings; no file is touched here. The
 * readers walk the text through one helper that tracks whether a line belongs to the [Desktop
 * Entry] group, and stop at the first line that settles their question. Exec values travel in
 * written form, escapes included: exec_line and without_field_codes produce it, exec_value returns
 * it, and entry_text and with_exec insert it unchanged, so a raw command must go through exec_line
 * first.
 */
#include "shell/plugins/autostart/entry.hpp"

#include <algorithm>
#include <utility>

namespace shell::plugins::autostart {

namespace {

// The percent sign is not here because doubling it works without quotes.
constexpr std::string_view k_reserved = " \t\"'\\><~|&;$*?#()`";

// Applies two layers in order. Quoting comes first: $5 becomes "\$5", quotes included. The value's
// own escapes then go over that whole result and give "\\$5". The other way round, the backslashes
// added by quoting would not be doubled. A plain 50% only becomes 50%%.
std::string argument(std::string_view arg) {
    std::string quoted;
    if (arg.find_first_of(k_reserved) == std::string_view::npos) {
        quoted = arg;
    } else {
        quoted = "\"";
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    std::string out;
    for (char c : quoted) {
        if (c == '%') out += '%';
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Each line of `text` with its offset, the main group's lines marked.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
    bool in_main_group = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        // The offsets given to fn are those of the untrimmed line, without its newline, so a
        // caller can cut the line out of the text. fn returns true to end the walk.
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        const std::string_view line = trim(text.substr(at, stop - at));
        // A header only switches the group and is not passed to fn. Lines before the first header
        // count as outside the main group.
        if (!line.empty() && line.front() == '[') in_main_group = line == "[Desktop Entry]";
        else if (fn(line, in_main_group, at, stop)) return;
        at = stop + 1;
    }
}

// The value of `line` when it sets `key`.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    if (line.empty() || line.front() == '#') return std::nullopt;
    const auto eq = line.find('=');
    // The whole key must match, so TryExec and Exec[de] are not Exec. Only the first equals sign
    // splits: "Exec = a --b=c" gives "a --b=c".
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) return std::nullopt;
    return trim(line.substr(eq + 1));
}

} // namespace

std::optional<std::string> exec_value(std::string_view text) {
    std::optional<std::string> out;
    for_each_line(text, [&](std::string_view line, bool main_group, std::size_t, std::size_t) {
        // Other groups, such as those of an entry's actions, can have an Exec of their own, which
        // must not be taken for the program's.
        if (!main_group) return false;
        if (auto v = value_of(line, "Exec")) out = std::string(*v);
        return out.has_value();
    });
    return out;
}

// Undoes the escapes, filters the arguments, then escapes again. Written as "\\$5" %f, the value
// first becomes "\$5" %f; the quoted argument is kept, %f goes, and the result is "\\$5" again.
std::string without_field_codes(std::string_view exec) {
    // The value's own escapes first (backslash-s a space, two backslashes
    // one...), then the arguments where the format splits them: at spaces
    // outside double quotes, a backslash inside quotes escaping the next
    // character.
    std::string value;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (exec[i] != '\\' || i + 1 == exec.size()) {
            value += exec[i];
            continue;
        }
        const char next = exec[++i];
        value += next == 's' ? ' ' : next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    std::string kept;
    auto keep = [&](std::string_view arg) {
        // Only a bare two-character argument goes: %U is dropped, while %%, --file=%f and a quoted
        // "%f" stay.
        if (arg.size() == 2 && arg[0] == '%' && arg[1] != '%') return;
        if (!kept.empty()) kept += ' ';
        kept += arg;
    };
    std::size_t start = std::string::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (start == std::string::npos) {
            if (space) continue;
            start = i;
        }
        // Stepping over the character after the backslash keeps an escaped quote from closing the
        // quotes.
        if (quoted && c == '\\') ++i;
        else if (c == '"') quoted = !quoted;
        else if (!quoted && space) {
            keep(std::string_view(value).substr(start, i - start));
            start = std::string::npos;
        }
    }
    // The last argument has no space after it to trigger keep() in the loop.
    if (start != std::string::npos) keep(std::string_view(value).substr(start));
    // Written back with the value's escapes.
    std::string out;
    for (char c : kept) {
        if (c == '\n' || c == '\t' || c == '\r') {
            out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
            continue;
        }
        // The quotes and the backslashes inside them were never removed from the arguments, so
        // only the value's own layer has to be put back.
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string with_exec(std::string_view text, std::string_view exec) {
    std::optional<std::pair<std::size_t, std::size_t>> line_at;
    std::optional<std::size_t> group_end; // where the main group's last line ends
    for_each_line(text, [&](std::string_view line, bool main_group, std::size_t from, std::size_t to) {
        if (!main_group) return false;
        // Moves on with each line of the group, so without an Exec it ends at the group's last
        // line.
        group_end = to;
        if (value_of(line, "Exec")) line_at = std::pair{from, to};
        return line_at.has_value();
    });
    const std::string replacement = "Exec=" + std::string(exec);
    std::string out(text);
    if (line_at) return out.replace(line_at->first, line_at->second - line_at->first, replacement);
    // Goes in before that line's newline, hence the leading one here: "Name=A\n" becomes
    // "Name=A\nExec=x\n". At the end of the text it could land in another group.
    if (group_end) return out.insert(std::min(*group_end, out.size()), "\n" + replacement);
    return out;
}

result<std::string> exec_line(const std::vector<std::string>& command) {
    if (command.empty()) return make_error("autostart", "the program's path is not known");
    std::string line;
    for (const auto& arg : command) {
        // A raw line break would end the Exec line early, and the rest would be read as a line of
        // its own.
        if (arg.find_first_of("\n\r") != std::string::npos)
            return make_error("autostart", "a line break in " + arg + " cannot be written into a desktop entry");
        if (!line.empty()) line += ' ';
        line += argument(arg);
    }
    return line;
}

// Writes no key that turns an entry off, so enabling also brings back an entry that was turned
// off.
std::string entry_text(std::string_view name, std::string_view exec, std::string_view icon) {
    std::string out = "[Desktop Entry]\nType=Application\n";
    out += "Name=" + std::string(name) + "\n";
    out += "Exec=" + std::string(exec) + "\n";
    out += "Icon=" + std::string(icon) + "\n";
    out += "Terminal=false\nStartupNotify=false\n";
    return out;
}

// An entry is on unless a line turns it off, so a text with neither key counts as on, and one such
// line is enough whatever the other key says.
bool starts_at_login(std::string_view text) {
    bool starts = true;
    for_each_line(text, [&](std::string_view line, bool main_group, std::size_t, std::size_t) {
        if (!main_group) return false;
        if (value_of(line, "Hidden") == "true" || value_of(line, "X-GNOME-Autostart-enabled") == "false")
            starts = false;
        return !starts;
    });
    return starts;
}

} // namespace shell::plugins::autostart
