/*
 * Turns frames from the wire into messages and messages back into text. Both decoders return a
 * message together with an error, and bring text and binary broadcasts into the same shape, so the
 * hub handles them alike. Output is always text: reply builds the answer to a message and encode
 * writes it out.
 */
#include "realtime/protocol.hpp"

#include "core/json_util.hpp"

namespace zorvu::realtime {

namespace {

bool ref_ok(const nlohmann::json& v) { return v.is_null() || v.is_string(); }

// join_ref, ref, topic and event: the first four members of a text frame.
bool envelope_ok(const nlohmann::json& j, std::size_t size) {
    return j.is_array() && j.size() == size && ref_ok(j[0]) && ref_ok(j[1]) && j[2].is_string() && j[3].is_string();
}

} // namespace

// A good frame is an array of exactly five members with an object last; the hub relies on that
// when it looks up keys in the payload.
decoded decode_text(std::string_view text) {
    decoded out;
    bool too_deep = false;
    auto j = parse_json(text, &too_deep);
    if (too_deep) {
        // The payload's containers are left out; what remains names the message.
        auto outline = parse_json_outline(text, 1);
        // With the payload dropped, four members remain. Keeping them lets the hub refuse the
        // message under its own refs and topic instead of closing the socket.
        if (!envelope_ok(outline, 4)) {
            out.error = decode_error::bad_shape;
            return out;
        }
        out.error = decode_error::too_deep;
        out.msg = {outline[0], outline[1], outline[2].get<std::string>(), outline[3].get<std::string>(),
                   nlohmann::json::object()};
        return out;
    }
    if (j.is_discarded()) {
        out.error = decode_error::not_json;
        return out;
    }
    if (!envelope_ok(j, 5) || !j[4].is_object()) {
        out.error = decode_error::bad_shape;
        return out;
    }
    out.msg = {std::move(j[0]), std::move(j[1]), j[2].get<std::string>(), j[3].get<std::string>(), std::move(j[4])};
    return out;
}

decoded decode_binary(std::string_view d) {
    // kind 3 "user broadcast push": kind, five lengths, the payload encoding,
    // then join_ref, ref, topic, user event, metadata and the payload itself.
    decoded out;
    // Set in advance, so that each early return below rejects the frame unless it names another
    // error.
    out.error = decode_error::bad_binary;
    if (d.size() < 7 || std::uint8_t(d[0]) != 3) return out;
    std::size_t lens[5];
    for (int i = 0; i < 5; ++i) lens[i] = std::uint8_t(d[1 + i]);
    std::uint8_t encoding = std::uint8_t(d[6]);
    std::size_t off = 7;
    std::string parts[5];
    for (int i = 0; i < 5; ++i) {
        // Lengths come from the client, so each is checked against the frame. With lengths 1, 1,
        // 12, 4 and 0 the payload starts at 7 + 18 = 25.
        if (off + lens[i] > d.size()) return out;
        parts[i] = std::string(d.substr(off, lens[i]));
        off += lens[i];
    }
    if (encoding != 1) {
        out.error = decode_error::binary_payload;
        return out;
    }
    bool too_deep = false;
    auto payload = parse_json(d.substr(off), &too_deep);
    if (payload.is_discarded() && !too_deep) return out;
    out.error = too_deep ? decode_error::too_deep : decode_error::none;
    // An empty ref becomes null, as a text frame would write it.
    out.msg.join_ref = parts[0].empty() ? nlohmann::json(nullptr) : nlohmann::json(parts[0]);
    out.msg.ref = parts[1].empty() ? nlohmann::json(nullptr) : nlohmann::json(parts[1]);
    out.msg.topic = parts[2];
    out.msg.event = "broadcast";
    out.msg.payload = too_deep
                          ? nlohmann::json::object()
                          : nlohmann::json{{"type", "broadcast"}, {"event", parts[3]}, {"payload", std::move(payload)}};
    return out;
}

// Refs and topics from binary frames may hold invalid UTF-8, on which dump would throw by default;
// the replace handler substitutes a replacement character.
std::string encode(const message& m) {
    return nlohmann::json::array({m.join_ref, m.ref, m.topic, m.event, m.payload})
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

message reply(const message& to, const char* status, nlohmann::json response) {
    return {to.join_ref, to.ref, to.topic, "phx_reply", {{"status", status}, {"response", std::move(response)}}};
}

} // namespace zorvu::realtime
