/*
 * Tests a value against a regular expression and turns a mismatch or an unusable rule into a
 * validation error.
 */
#include "shell/plugins/shell/open_rule.hpp"

#include <regex>

namespace shell::plugins::shell_open {

noresult check_open(std::string_view value, std::string_view rule) {
    const std::string text(value);
    bool matched = false;
    try {
        const std::regex re{std::string(rule), std::regex::ECMAScript};
        matched = std::regex_search(text, re);
    } catch (const std::regex_error&) {
        matched = false;
    }
    if (matched) return {};
    return make_error("validation",
                      "argument at position 0 (`path`) failed the rule " + std::string(rule) + ": " + text);
}

} // namespace shell::plugins::shell_open
