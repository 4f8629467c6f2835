// A test's hand on a fake window: it posts what the page would, and acts as
// the window's user and desktop would.
#include "shell/platform/fake/fake_platform.hpp"

#include "shell/ground/bridge_wire.hpp"

namespace shell::fake {

// Posts through begin_invoke, then runs the loop until the shared reply is filled. A missing
// window or answer comes back as an object with ok false, but a reply that is not valid JSON makes
// parse throw.
nlohmann::json window_probe::invoke(std::string_view cmd, const nlohmann::json& args) {
    // post checks this too, but it would hand back a reply nobody fills, and the wait below could
    // only run out.
    if (m_state->destroyed || !m_state->host) return nlohmann::json{{"ok", false}, {"error", "(no window)"}};
    auto reply = begin_invoke(cmd, args);
    m_owner->run_until([&] { return reply->answered(); });
    if (!reply->json) return nlohmann::json{{"ok", false}, {"error", "(no answer)"}};
    return nlohmann::json::parse(*reply->json);
}

std::shared_ptr<pending_reply> window_probe::begin_invoke(std::string_view cmd, const nlohmann::json& args) {
    // The key comes from the window's own options; a test that wants a wrong or absent key builds
    // the body itself and calls post.
    const nlohmann::json message = {{"cmd", cmd}, {"args", args}, {"key", m_state->options.bridge_key}};
    return post(message.dump());
}

std::shared_ptr<pending_reply> window_probe::post(std::string body, std::optional<std::string> page_url) {
    auto reply = std::make_shared<pending_reply>();
    if (m_state->destroyed || !m_state->host) return reply;
    // The callback shares ownership of the reply, so an answer that arrives after the caller
    // stopped waiting still has somewhere to go.
    m_state->host->on_page_message({std::move(body), page_url.value_or(m_state->page_url)},
                                   [reply](std::string json) { reply->json = std::move(json); });
    return reply;
}

scheme_response window_probe::request(std::string uri, std::string method, std::optional<binary_body> body) {
    return request_with(std::move(uri), std::move(method),
                        {{std::string(ipc::k_key_header), m_state->options.bridge_key}}, std::move(body));
}

scheme_response window_probe::request_with(std::string uri, std::string method,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           std::optional<binary_body> body) {
    auto reply = std::make_shared<pending_reply>();
    if (!m_state->destroyed && m_state->host) {
        m_state->host->on_scheme_request({std::move(method), std::move(uri), std::move(body), std::move(headers)},
                                         [reply](scheme_response r) { reply->response = std::move(r); });
        m_owner->run_until([&] { return reply->answered(); });
    }
    // 0 is no HTTP status, so a test can tell a missing window or answer from a refusal by the
    // shell.
    if (!reply->response) return scheme_response{0, {}, {}, {}};
    return std::move(*reply->response);
}

void window_probe::focus(bool focused) {
    if (m_state->destroyed || !m_state->host) return;
    // Set before the event goes out, so a handler that reads the state sees the new focus.
    m_state->focused = focused;
    m_state->host->on_window_event({focused ? window_event_kind::focused : window_event_kind::blurred, {}, {}, 1.0});
}

void window_probe::move(physical_position where) {
    if (m_state->destroyed || !m_state->host) return;
    m_state->position = where;
    m_state->host->on_window_event({window_event_kind::moved, where, {}, m_state->scale});
}

bool window_probe::user_close() {
    if (m_state->destroyed || !m_state->host) return false;
    // A false from the host ends the attempt here: end_window is not reached and the caller gets
    // false.
    if (!m_state->host->on_close_requested()) return false;
    m_owner->end_window(*m_state);
    return true;
}

void window_probe::commit(std::string url) {
    if (m_state->destroyed || !m_state->host) return;
    // Stored first, so a message posted from inside on_page_committed already carries the new
    // address.
    m_state->page_url = url;
    m_state->host->on_page_committed(url);
}

} // namespace shell::fake
