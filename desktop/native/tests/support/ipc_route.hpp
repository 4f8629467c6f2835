#pragma once

// The address a page fetches to call a command on the binary routes.
#include <nlohmann/json.hpp>

#include <cctype>
#include <string>
#include <string_view>

namespace zorvu::testing {

// Every byte but the unreserved ones (letters, digits, - _ . ~) as %XX.
inline std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A binary-route address for a command and its arguments.
inline std::string binary_route(std::string_view command, const nlohmann::json& args) {
    return "app://localhost/__zorvu_ipc__/" + percent_encode(command) + "?args=" + percent_encode(args.dump());
}

} // namespace zorvu::testing
