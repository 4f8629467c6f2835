#include "shell/plugins/autostart/entry.hpp"

namespace shell::plugins::autostart {

namespace {

constexpr std::string_view k_reserved = " \t\"'\\><~|&;$*?#()`";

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

} // namespace

result<std::string> exec_line(const std::vector<std::string>& command) {
    if (command.empty()) return make_error("autostart", "the program's path is not known");
    std::string line;
    for (const auto& arg : command) {
        if (arg.find_first_of("\n\r") != std::string::npos)
            return make_error("autostart", "a line break in " + arg + " cannot be written into a desktop entry");
        if (!line.empty()) line += ' ';
        line += argument(arg);
    }
    return line;
}

std::string entry_text(std::string_view name, std::string_view exec, std::string_view icon) {
    std::string out = "[Desktop Entry]\nType=Application\n";
    out += "Name=" + std::string(name) + "\n";
    out += "Exec=" + std::string(exec) + "\n";
    out += "Icon=" + std::string(icon) + "\n";
    out += "Terminal=false\nStartupNotify=false\n";
    return out;
}

bool starts_at_login(std::string_view text) {
    bool in_main_group = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    return true;
}

} // namespace shell::plugins::autostart
