#pragma once

#include "shell/core/acl.hpp"
#include "shell/core/responder.hpp"
#include "shell/ground/binary_body.hpp"
#include "shell/ground/bridge_wire.hpp"
#include "shell/ground/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class app;
class window;

// Standard rejection texts; the pages rely on their wording (the fixed ones
// are in ground/bridge_wire.hpp, which the platform backends share).
std::string command_not_found(std::string_view name);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string state_not_managed(std::string_view key, std::string_view command);
// A command of a binary route called through the bridge.
std::string binary_route_only(std::string_view command);

// One command call from a page. Move-only: whoever handles it owns its
// responder and answers exactly once.
struct invocation {
    shell::app* app = nullptr;
    std::weak_ptr<shell::window> window; // the window the message arrived on
    std::string window_label;
    std::string webview_label;
    std::string command; // as called: "plugin:fs|read_file", "show_notification"
    nlohmann::json args = nlohmann::json::object();
    // Raw bytes sent instead of a JSON object (the binary routes' body);
    // `args` then holds what the address carried.
    std::optional<binary_body> body;
    // The answer's bytes may be a file (responder::resolve_bytes with a
    // body in a file): the transport moves files (the byte channel).
    bool file_answers = false;
    // Where a 2xx answer's bytes may go as they come (a binary route over
    // a transport that streams answers; ground/answer_sink.hpp), or null. A
    // command that writes its answer there resolves with resolve_in_sink;
    // any other answer the transport writes there itself.
    std::shared_ptr<unique_fd> answer_sink;
    // The call came on a binary route of the app scheme, whose answer may
    // be raw bytes (responder::resolve_bytes); over the bridge it may not.
    bool binary_route = false;
    acl_access access; // scopes of a granted plug-in command
    shell::responder responder;
};

// Reading arguments by their exact key. Errors carry the standard
// invalid-argument text naming the key and the command.
template <class T>
struct arg_traits;

template <>
struct arg_traits<std::string> {
    static constexpr std::string_view expected = "a string";
    static bool accepts(const nlohmann::json& v) { return v.is_string(); }
    static std::string get(const nlohmann::json& v) { return v.get<std::string>(); }
};
template <>
struct arg_traits<double> {
    static constexpr std::string_view expected = "a number";
    static bool accepts(const nlohmann::json& v) { return v.is_number(); }
    static double get(const nlohmann::json& v) { return v.get<double>(); }
};
template <>
struct arg_traits<bool> {
    static constexpr std::string_view expected = "a boolean";
    static bool accepts(const nlohmann::json& v) { return v.is_boolean(); }
    static bool get(const nlohmann::json& v) { return v.get<bool>(); }
};
template <>
struct arg_traits<std::int64_t> {
    static constexpr std::string_view expected = "an integer";
    static bool accepts(const nlohmann::json& v) { return v.is_number_integer(); }
    static std::int64_t get(const nlohmann::json& v) { return v.get<std::int64_t>(); }
};
template <>
struct arg_traits<std::vector<std::string>> {
    static constexpr std::string_view expected = "an array of strings";
    static bool accepts(const nlohmann::json& v) {
        if (!v.is_array()) return false;
        for (const auto& e : v)
            if (!e.is_string()) return false;
        return true;
    }
    static std::vector<std::string> get(const nlohmann::json& v) { return v.get<std::vector<std::string>>(); }
};
template <>
struct arg_traits<std::vector<std::uint8_t>> {
    static constexpr std::string_view expected = "an array of integers from 0 to 255";
    static bool accepts(const nlohmann::json& v) {
        if (!v.is_array()) return false;
        for (const auto& e : v)
            if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255) return false;
        return true;
    }
    static std::vector<std::uint8_t> get(const nlohmann::json& v) {
        std::vector<std::uint8_t> out;
        out.reserve(v.size());
        for (const auto& e : v) out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
        return out;
    }
};
template <>
struct arg_traits<nlohmann::json> {
    static constexpr std::string_view expected = "a JSON value";
    static bool accepts(const nlohmann::json&) { return true; }
    static nlohmann::json get(const nlohmann::json& v) { return v; }
};

std::string_view json_kind(const nlohmann::json& v);

// Reads `key` from the call's JSON arguments (for a binary route, those its
// address carried; the bytes are in `body`).
template <class T>
result<T> read_arg(const invocation& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end())
        return make_error("invalid_args", invalid_args(key, call.command, "missing required key " + std::string(key)));
    if (!arg_traits<T>::accepts(*it))
        return make_error("invalid_args", invalid_args(key, call.command,
                                                       "expected " + std::string(arg_traits<T>::expected) + ", found " +
                                                           std::string(json_kind(*it))));
    return arg_traits<T>::get(*it);
}

// As read_arg, for commands whose whole payload is a JSON object: a call
// that carries raw bytes instead is refused with the invalid-argument text.
template <class T>
result<T> read_json_arg(const invocation& call, std::string_view key) {
    if (call.body)
        return make_error("invalid_args", invalid_args(key, call.command, "expected a JSON object, found raw bytes"));
    return read_arg<T>(call, key);
}

// An optional argument: absent or null gives nothing.
template <class T>
result<std::optional<T>> read_optional_arg(const invocation& call, std::string_view key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return std::optional<T>{};
    auto v = read_arg<T>(call, key);
    if (!v) return v.take_error();
    return std::optional<T>(std::move(*v));
}

} // namespace shell
