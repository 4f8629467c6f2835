/*
 * Builds the rejection texts for failed command calls and names JSON types for them.
 */
#include "shell/core/invocation.hpp"

namespace shell {

std::string command_not_found(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string state_not_managed(std::string_view key, std::string_view command) {
    return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) + "`";
}

std::string binary_route_only(std::string_view command) {
    return "command " + std::string(command) + " answers only on the binary route /__zorvu_ipc__/" +
           std::string(command);
}

// The article is part of each name because read_arg puts it straight into a sentence. The three
// number types share one name, so 1.5 passed for an integer gives "expected an integer, found a
// number".
std::string_view json_kind(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return "a number";
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::object:
        return "an object";
    // Reached by nlohmann's remaining types, binary and discarded, which parsing JSON text does
    // not yield as a valid value.
    default:
        return "an unknown value";
    }
}

} // namespace shell
