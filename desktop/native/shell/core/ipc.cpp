/*
 * Translates between the shell's values and what travels to and from a page. bridge_script fills
 * the embedded page script with the label, key and transports; event_script wraps an event as a
 * script call, and parse_event_script turns such a call back into JSON. Incoming calls go through
 * parse_message. Answers leave by one of two forms: reply_json makes a JSON envelope,
 * reply_response an HTTP-like response with a status and raw body.
 */
#include "shell/core/ipc.hpp"

#include "shell/core/csp.hpp"
#include "shell/core/invocation.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

// Declared outside the namespace so that the names link to the global symbols of the embedded
// script.
extern const std::uint8_t zorvu_bridge_script[];
extern const std::size_t zorvu_bridge_script_size;

namespace shell::ipc {

namespace {

// The `&&` makes the call do nothing in a page without the bridge object. parse_event_script
// compares this text exactly, so both directions depend on it.
constexpr std::string_view k_event_prefix = "window.__ZORVU_IPC__ && window.__ZORVU_IPC__.__deliver(";
constexpr std::string_view k_event_suffix = ");";

// JSON text is a valid JavaScript literal; "</" is split so that the text
// can never close a script element it might be placed in.
std::string js_literal(const nlohmann::json& value) {
    // The `replace` handler turns invalid UTF-8 into U+FFFD, where the default would throw.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // "</script>" becomes "<\/script>". In a JavaScript string "\/" is just "/", so the value
        // stays the same.
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') out += "\\";
    }
    return out;
}

// The page script shell/core/bridge.js, embedded at build time.
std::string_view bridge_template() {
    return {reinterpret_cast<const char*>(zorvu_bridge_script), zorvu_bridge_script_size};
}

// The text with each mark @name@ of a name in `values` replaced by its
// value, in one pass: what a value brings in is not looked into. Any other
// `@` stays as it is.
std::string fill_marks(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t from = 0;
    for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        const std::size_t end = text.find('@', at + 1);
        if (end == std::string_view::npos) break;
        const std::string_view name = text.substr(at + 1, end - at - 1);
        const auto value = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
        // Moves on by one `@` only, since the one that ended this unknown name may open a real
        // mark. In "a@b@key@" the name "b" is unknown, and the search then finds "key".
        if (value == values.end()) continue;
        out.append(text.substr(from, at - from));
        out += value->second;
        // Copying resumes after the closing `@`, and `at` is set to it so that it cannot open
        // another mark.
        from = end + 1;
        at = end;
    }
    out.append(text.substr(from));
    return out;
}

} // namespace

std::string make_bridge_key() { return make_nonce(); }

bool same_key(std::string_view presented, std::string_view expected) {
    // An empty expected key matches nothing, not even an empty presented one.
    if (presented.size() != expected.size() || expected.empty()) return false;
    unsigned char differ = 0;
    // Differences are collected without leaving the loop early, so the time taken does not show
    // where the first one is.
    for (std::size_t i = 0; i < expected.size(); ++i) differ |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    return differ == 0;
}

std::string bridge_script(std::string_view label, const os_info& os, std::string_view key, std::string_view transport,
                          std::string_view byte_transport) {
    const nlohmann::json os_json = {
        {"platform", os.platform},           {"family", os.family}, {"arch", os.arch}, {"version", os.version},
        {"exe_extension", os.exe_extension}, {"eol", os.eol}};
    // The two transports go in as script text, unquoted, so callers must pass valid JavaScript;
    // the other values become literals through js_literal.
    return fill_marks(bridge_template(), {
                                             {"label", js_literal(std::string(label))},
                                             {"os", js_literal(os_json)},
                                             {"key", js_literal(std::string(key))},
                                             {"transport", std::string(transport)},
                                             {"byte_transport", std::string(byte_transport)},
                                             {"route", js_literal(std::string(k_binary_route))},
                                             {"key_header", js_literal(std::string(k_key_header))},
                                             {"not_route", js_literal(std::string(k_not_binary_route))},
                                         });
}

std::string event_script(const nlohmann::json& message) {
    return std::string(k_event_prefix) + js_literal(message) + std::string(k_event_suffix);
}

std::optional<nlohmann::json> parse_event_script(std::string_view script) {
    if (script.substr(0, k_event_prefix.size()) != k_event_prefix) return std::nullopt;
    // Without this check the length computed below could wrap around for a script that is little
    // more than the prefix.
    if (script.size() < k_event_prefix.size() + k_event_suffix.size()) return std::nullopt;
    std::string body(
        script.substr(k_event_prefix.size(), script.size() - k_event_prefix.size() - k_event_suffix.size()));
    // Undo the "<\/" split of js_literal.
    std::string text;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // A backslash that belongs to the data cannot be mistaken for the split: JSON writes it
        // doubled, so "<" is then followed by two backslashes and not by "\/".
        if (body[i] == '<' && i + 2 < body.size() && body[i + 1] == '\\' && body[i + 2] == '/') {
            text += "</";
            i += 2;
            continue;
        }
        text += body[i];
    }
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

result<message> parse_message(std::string_view body) {
    // With exceptions turned off, bad input gives a discarded value, which the next line turns
    // into an error.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return make_error("malformed", "not a JSON object");
    auto cmd = doc.find("cmd");
    if (cmd == doc.end() || !cmd->is_string()) return make_error("malformed", "no command name");
    message out;
    out.cmd = cmd->get<std::string>();
    auto args = doc.find("args");
    // Missing and null arguments both become an empty object, so code that looks up keys in `args`
    // has an object to search.
    if (args == doc.end() || args->is_null()) out.args = nlohmann::json::object();
    else if (args->is_object()) out.args = std::move(*args);
    else return make_error("malformed", "arguments are not an object");
    auto key = doc.find("key");
    if (key != doc.end()) {
        if (!key->is_string()) return make_error("malformed", "key is not a string");
        out.key = key->get<std::string>();
    }
    return out;
}

std::string reply_json(const reply& r) {
    nlohmann::json out;
    // A reply without bytes gets an empty success here, so the test below fails only when copying
    // real bytes failed, for instance from a file.
    auto bytes =
        r.ok && r.bytes ? r.bytes->copy_bytes() : result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{});
    if (r.ok && bytes) {
        out["ok"] = true;
        // Bytes become an array of numbers in JSON: the bytes 1 and 2 are sent as [1,2].
        if (r.bytes) out["value"] = *bytes;
        else out["value"] = r.value;
    } else if (r.ok) {
        // The command succeeded but its bytes could not be read, so the page gets a rejection with
        // that reason.
        out["ok"] = false;
        out["error"] = bytes.err().message;
    } else {
        out["ok"] = false;
        out["error"] = r.error;
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes the reply by value so that its bytes or file can be moved into the response without a
// copy.
scheme_response reply_response(reply r) {
    scheme_response out;
    if (r.ok) {
        out.status = 200;
        // Checked first: the answer has already been written to the sink, so the response carries
        // only the status and this flag.
        if (r.in_sink) {
            out.answered_in_sink = true;
        } else if (r.bytes && r.bytes->in_file()) {
            // The file is handed on as it is, without reading it into memory.
            out.content_type = "application/octet-stream";
            out.body_file = std::move(*r.bytes);
        } else if (r.bytes) {
            out.content_type = "application/octet-stream";
            out.body = *std::move(*r.bytes).take_bytes(); // in memory: cannot fail
        } else {
            out.content_type = "application/json";
            const std::string text = r.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out.body.assign(text.begin(), text.end());
        }
        return out;
    }
    // The kind of failure decides only the status; the error text is sent as the body in each
    // case, so a command that is not found gives 404 with its message.
    switch (r.kind) {
    case failure_kind::refused:
        out.status = 403;
        break;
    case failure_kind::not_found:
        out.status = 404;
        break;
    case failure_kind::bad_request:
        out.status = 400;
        break;
    case failure_kind::wrong_method:
        out.status = 405;
        break;
    case failure_kind::failed:
        out.status = 500;
        break;
    }
    out.content_type = "text/plain; charset=utf-8";
    out.body.assign(r.error.begin(), r.error.end());
    return out;
}

} // namespace shell::ipc
