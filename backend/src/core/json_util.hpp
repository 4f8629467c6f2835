#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvu {

// Copying, comparing or printing a JSON value recurses once per level, so a
// value nested thousands deep overflows the stack. Every JSON text that
// comes from outside (request bodies, realtime frames, control calls, token
// claims) is read through parse_json, which builds nothing deeper.
inline constexpr int k_max_json_depth = 64;

// The value of `text`, or a discarded value when it is not JSON or nests
// containers more than k_max_json_depth deep (then `too_deep` is set). Never
// throws.
nlohmann::json parse_json(std::string_view text, bool* too_deep = nullptr);
// The value of `text` with every container more than `levels` deep left out
// (from objects and arrays alike): enough to name what a too-deep message
// was about. Discarded when `text` is not JSON.
nlohmann::json parse_json_outline(std::string_view text, int levels);

// Members of client-sent JSON, read without throwing: a missing member or one
// of another type gives the fallback.
inline std::string string_or(const nlohmann::json& j, const char* key, std::string fallback = {}) {
    if (!j.is_object()) return fallback;
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

inline bool bool_or(const nlohmann::json& j, const char* key, bool fallback) {
    if (!j.is_object()) return fallback;
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

inline std::int64_t int_or(const nlohmann::json& j, const char* key, std::int64_t fallback) {
    if (!j.is_object()) return fallback;
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

} // namespace zorvu
