#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zorvu::realtime {

// One channel message of the socket protocol, version 2.0.0: text frames are
// JSON arrays [join_ref, ref, topic, event, payload]; a client's broadcast
// may instead come as a binary "user broadcast push" frame.
struct message {
    nlohmann::json join_ref; // string or null
    nlohmann::json ref;      // string or null
    std::string topic;
    std::string event;
    nlohmann::json payload;
};

// too_deep: the payload nests deeper than the server reads; `msg` then names
// the message (refs, topic, event) so that it can be answered, with an empty
// payload.
enum class decode_error { none, not_json, bad_shape, bad_binary, binary_payload, too_deep };

struct decoded {
    decode_error error = decode_error::none;
    message msg;
};

decoded decode_text(std::string_view text);
decoded decode_binary(std::string_view data);
std::string encode(const message& m);
message reply(const message& to, const char* status, nlohmann::json response);

} // namespace zorvu::realtime
