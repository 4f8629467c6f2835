#pragma once

#include "shell/core/responder.hpp"
#include "shell/ground/bridge_wire.hpp"
#include "shell/ground/result.hpp"
#include "shell/platform/native_window.hpp"
#include "shell/platform/types.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

// The page side of the bridge and the message formats (see the shell's
// README for the contract with the pages; the names every side spells
// alike are ground/bridge_wire.hpp's).
namespace shell::ipc {

// The shell's own message (sent as a command name with no arguments) by
// which a page says it has drawn its first complete view; see app::page_ready.
inline constexpr std::string_view k_page_ready = "zorvu://page-ready";

// A fresh random key that the bridge script adds to every message it posts
// and every binary-route request it makes; a call without it did not come
// from the top frame's bridge.
std::string make_bridge_key();
// Compares a presented key with the view's in time that does not depend on
// where they differ.
bool same_key(std::string_view presented, std::string_view expected);

// The script injected at document start into the top frame of every page
// (bridge.js beside this file, embedded in the program, with these values
// filled in): defines the frozen global __ZORVU_IPC__ {label, os, invoke,
// fetch, binary, onEvent}. `transport` is the platform's expression for
// (text) => Promise<string>; `byte_transport` its expression for the way
// binary routes move bytes besides the scheme (platform::byte_transport),
// or "null".
std::string bridge_script(std::string_view label, const os_info& os, std::string_view key, std::string_view transport,
                          std::string_view byte_transport = "null");

// The script that hands one event delivery {event, handler, payload} to the
// page's callback, and its inverse (for the fake platform and tests).
std::string event_script(const nlohmann::json& message);
std::optional<nlohmann::json> parse_event_script(std::string_view script);

struct message {
    std::string cmd;
    nlohmann::json args; // an object
    std::string key;
};
// {"cmd": string, "args"?: object, "key"?: string}; anything else is malformed.
result<message> parse_message(std::string_view body);

// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_json(const reply& r);
// The binary route's answer: bytes or JSON with 200, the error text with a
// 4xx/5xx status. The bytes are moved, not copied; bytes in a file stay
// there (scheme_response::body_file).
scheme_response reply_response(reply r);

} // namespace shell::ipc
