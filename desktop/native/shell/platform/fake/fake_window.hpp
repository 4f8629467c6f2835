#pragma once

// A window of the fake desktop as a test sees it: its state, which stays
// readable after the window is destroyed, and a probe that acts as its page
// and its user would.
#include "shell/platform/native_window.hpp"
#include "shell/platform/types.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell::fake {

class platform;

// State of one fake window; stays readable after the window is destroyed.
struct window_state {
    native_window_options options;
    window_host* host = nullptr;
    bool destroyed = false;
    bool visible = false;
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    std::string title;
    logical_size size;
    physical_position position;
    double scale = 1.0;
    physical_size frame; // decorations added to the inner size
    std::string page_url;
    std::vector<std::string> scripts; // evaluated in the page, in order
};

// The answer a fake page got for one message or request; filled on the
// main thread when the shell answers.
struct pending_reply {
    std::optional<std::string> json;
    std::optional<scheme_response> response;
    bool answered() const { return json || response; }
};

// A test's handle on one window (by label, the latest window of that label).
class window_probe {
public:
    window_probe(platform& owner, std::shared_ptr<window_state> state) : m_owner(&owner), m_state(std::move(state)) {}

    window_state& state() const { return *m_state; }
    const std::string& label() const { return m_state->options.label; }

    // Posts one message as the page's bridge would, and runs the loop
    // until the shell answered (or 5 s passed). The parsed reply.
    nlohmann::json invoke(std::string_view cmd, const nlohmann::json& args = nlohmann::json::object());
    // Posts one message as invoke does, without waiting for the answer.
    std::shared_ptr<pending_reply> begin_invoke(std::string_view cmd,
                                                const nlohmann::json& args = nlohmann::json::object());
    // Posts a raw message body; `page_url` defaults to the loaded page.
    std::shared_ptr<pending_reply> post(std::string body, std::optional<std::string> page_url = std::nullopt);
    // An app-scheme request of this view as the bridge's fetch makes it,
    // with the view's key; waits for the answer.
    scheme_response request(std::string uri, std::string method = "GET",
                            std::optional<binary_body> body = std::nullopt);
    // The same with exactly these headers, as an element or a frame of the
    // page would send it.
    scheme_response request_with(std::string uri, std::string method,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 std::optional<binary_body> body = std::nullopt);

    void focus(bool focused);
    void move(physical_position where);
    // The user clicks the close control; true when the window was destroyed.
    bool user_close();
    // The page navigates to a new document.
    void commit(std::string url);
    void clear_scripts() { m_state->scripts.clear(); }

private:
    platform* m_owner;
    std::shared_ptr<window_state> m_state;
};

} // namespace shell::fake
