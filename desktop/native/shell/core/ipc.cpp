#include "shell/core/ipc.hpp"

#include "shell/core/csp.hpp"
#include "shell/core/invocation.hpp"

namespace shell::ipc {

namespace {

constexpr std::string_view k_event_prefix = "window.__ZORVU_IPC__ && window.__ZORVU_IPC__.__deliver(";
constexpr std::string_view k_event_suffix = ");";

// JSON text is a valid JavaScript literal; "</" is split so that the text
// can never close a script element it might be placed in.
std::string js_literal(const nlohmann::json& value) {
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') out += "\\";
    }
    return out;
}

} // namespace

std::string make_bridge_key() { return make_nonce(); }

bool same_key(std::string_view presented, std::string_view expected) {
    if (presented.size() != expected.size() || expected.empty()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        differ |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    return differ == 0;
}

std::string bridge_script(std::string_view label, const os_info& os, std::string_view key,
                          std::string_view transport, std::string_view byte_transport) {
    const nlohmann::json os_json = {{"platform", os.platform}, {"family", os.family},   {"arch", os.arch},
                                    {"version", os.version},   {"exe_extension", os.exe_extension},
                                    {"eol", os.eol}};
    std::string s;
    s += "(() => {\n";
    s += "  'use strict';\n";
    s += "  if (window.top !== window) return;\n";
    // Taken first, so that no later script finds the byte channel's entry.
    s += "  const move = " + std::string(byte_transport) + ";\n";
    s += "  const resizable = (Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'resizable') || {}).get;\n";
    s += "  if (Object.prototype.hasOwnProperty.call(window, '__ZORVU_IPC__')) return;\n";
    s += "  const post = " + std::string(transport) + ";\n";
    s += "  const key = " + js_literal(std::string(key)) + ";\n";
    s += "  const stringify = JSON.stringify, parse = JSON.parse;\n";
    s += "  const send = window.fetch.bind(window), Headers = window.Headers, assign = Object.assign;\n";
    s += "  const route = " + js_literal(std::string(k_binary_route)) + ", keyHeader = " +
         js_literal(std::string(k_key_header)) + ", notRoute = " + js_literal(std::string(k_not_binary_route)) + ";\n";
    s += "  const ArrayBuffer_ = window.ArrayBuffer, Uint8Array_ = window.Uint8Array, isView = ArrayBuffer.isView;\n";
    s += "  const Promise_ = window.Promise, standard = /^(delete|get|head|options|post|put)$/i;\n";
    s += "  let onEvent = null;\n";
    s += "  const ipc = {};\n";
    s += "  const fixed = (value) => ({ value, writable: false, enumerable: true, configurable: false });\n";
    s += "  Object.defineProperties(ipc, {\n";
    s += "    label: fixed(" + js_literal(std::string(label)) + "),\n";
    s += "    os: fixed(Object.freeze(" + js_literal(os_json) + ")),\n";
    s += "    invoke: fixed(function invoke(cmd, args) {\n";
    s += "      let text;\n";
    s += "      try { text = stringify({ cmd, args: args === undefined ? {} : args, key }); }\n";
    s += "      catch (e) { return Promise.reject(String(e && e.message ? e.message : e)); }\n";
    s += "      return post(text).then((answer) => {\n";
    s += "        let r;\n";
    s += "        try { r = parse(answer); } catch (e) { throw 'ipc failed: unreadable reply'; }\n";
    s += "        if (r && r.ok === true) return r.value === undefined ? null : r.value;\n";
    s += "        throw (r && typeof r.error === 'string') ? r.error : 'ipc failed: unreadable reply';\n";
    s += "      }, (e) => { throw String(e && e.message ? e.message : e); });\n";
    s += "    }),\n";
    s += "    fetch: fixed(function fetch(path, init) {\n";
    s += "      if (typeof path !== 'string' || path.slice(0, route.length) !== route)\n";
    s += "        return Promise.reject(notRoute);\n";
    s += "      const options = assign({}, init);\n";
    s += "      options.headers = new Headers(options.headers);\n";
    s += "      options.headers.set(keyHeader, key);\n";
    s += "      return send(path, options);\n";
    s += "    }),\n";
    s += "    binary: fixed(move === null ? null : function binary(path, init) {\n";
    s += "      if (typeof path !== 'string' || path.slice(0, route.length) !== route) return Promise_.reject(notRoute);\n";
    s += "      const options = init === undefined || init === null ? {} : init;\n";
    s += "      let method = options.method === undefined ? 'GET' : String(options.method);\n";
    s += "      if (standard.test(method)) method = method.toUpperCase();\n";
    s += "      let body = options.body === undefined ? null : options.body;\n";
    s += "      if (body !== null) {\n";
    s += "        if (isView(body)) body = new Uint8Array_(body.buffer, body.byteOffset, body.byteLength);\n";
    s += "        else if (!(body instanceof ArrayBuffer_)) return Promise_.reject('ipc refused: the body is not bytes');\n";
    s += "      }\n";
    // The answer's buffer from the page's own maker, checked here: a new
    // ArrayBuffer of the size asked that cannot shrink while it is filled.
    s += "      const make = typeof options.allocate === 'function' ? options.allocate : null;\n";
    s += "      const allocate = make === null ? null : (size, got) => {\n";
    s += "        Promise_.resolve().then(() => make(size)).then((b) => {\n";
    s += "          if (!(b instanceof ArrayBuffer_) || b.byteLength !== size || (resizable && resizable.call(b)))\n";
    s += "            return got('ipc failed: no buffer of ' + size + ' bytes for the answer');\n";
    s += "          got(b);\n";
    s += "        }, (e) => got('ipc failed: ' + String(e && e.message ? e.message : e)));\n";
    s += "      };\n";
    s += "      return new Promise_((resolve, reject) => {\n";
    s += "        try {\n";
    s += "          move(method, path, key, body, ArrayBuffer_, (status, value) => {\n";
    s += "            if (status >= 200 && status < 300) resolve(value);\n";
    s += "            else reject(typeof value === 'string' && value !== '' ? value : 'HTTP ' + status);\n";
    s += "          }, allocate);\n";
    s += "        } catch (e) { reject(String(e && e.message ? e.message : e)); }\n";
    s += "      });\n";
    s += "    }),\n";
    s += "    onEvent: { get: () => onEvent, set: (fn) => { onEvent = typeof fn === 'function' ? fn : null; },\n";
    s += "               enumerable: true, configurable: false },\n";
    s += "    __deliver: { value: (msg) => { if (onEvent) { try { onEvent(msg); } catch (e) { console.error(e); } } },\n";
    s += "                 writable: false, enumerable: false, configurable: false },\n";
    s += "  });\n";
    s += "  Object.seal(ipc);\n";
    s += "  Object.defineProperty(window, '__ZORVU_IPC__', { value: ipc, writable: false, enumerable: false, configurable: false });\n";
    s += "})();\n";
    return s;
}

std::string event_script(const nlohmann::json& message) {
    return std::string(k_event_prefix) + js_literal(message) + std::string(k_event_suffix);
}

std::optional<nlohmann::json> parse_event_script(std::string_view script) {
    if (script.substr(0, k_event_prefix.size()) != k_event_prefix) return std::nullopt;
    if (script.size() < k_event_prefix.size() + k_event_suffix.size()) return std::nullopt;
    std::string body(script.substr(k_event_prefix.size(),
                                   script.size() - k_event_prefix.size() - k_event_suffix.size()));
    // Undo the "<\/" split of js_literal.
    std::string text;
    for (std::size_t i = 0; i < body.size(); ++i) {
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
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return make_error("malformed", "not a JSON object");
    auto cmd = doc.find("cmd");
    if (cmd == doc.end() || !cmd->is_string()) return make_error("malformed", "no command name");
    message out;
    out.cmd = cmd->get<std::string>();
    auto args = doc.find("args");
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
    auto bytes = r.ok && r.bytes ? r.bytes->copy_bytes() : result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{});
    if (r.ok && bytes) {
        out["ok"] = true;
        if (r.bytes) out["value"] = *bytes;
        else out["value"] = r.value;
    } else if (r.ok) {
        out["ok"] = false;
        out["error"] = bytes.err().message;
    } else {
        out["ok"] = false;
        out["error"] = r.error;
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

scheme_response reply_response(reply r) {
    scheme_response out;
    if (r.ok) {
        out.status = 200;
        if (r.in_sink) {
            out.answered_in_sink = true;
        } else if (r.bytes && r.bytes->in_file()) {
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
    switch (r.kind) {
    case failure_kind::refused: out.status = 403; break;
    case failure_kind::not_found: out.status = 404; break;
    case failure_kind::bad_request: out.status = 400; break;
    case failure_kind::wrong_method: out.status = 405; break;
    case failure_kind::failed: out.status = 500; break;
    }
    out.content_type = "text/plain; charset=utf-8";
    out.body.assign(r.error.begin(), r.error.end());
    return out;
}

} // namespace shell::ipc
