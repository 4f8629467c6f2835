/*
 * Turns a command's outcome into at most one reply and brings it to the main loop. The resolve and
 * reject variants only fill in a reply; send takes the sink out of the responder and calls it,
 * directly or through the dispatcher. An empty m_sink therefore marks a call as answered, and
 * destroying or overwriting a responder that still holds one rejects its call.
 */
#include "shell/core/responder.hpp"

#include "shell/platform/main_thread.hpp"
#include "shell/platform/platform.hpp"

namespace shell {

failure_kind failure_kind_of(const error& e) {
    if (e.code == "invalid_args") return failure_kind::bad_request;
    if (e.code == "refused" || e.code == "forbidden_path" || e.code == "not_allowed") return failure_kind::refused;
    if (e.code == "not_found") return failure_kind::not_found;
    if (e.code == "wrong_method") return failure_kind::wrong_method;
    return failure_kind::failed;
}

bool dispatcher::post(task fn) {
    // Held across the target's post, so close() can't clear the target halfway through; after
    // close(), a task is dropped and the caller gets false.
    std::lock_guard lock(m_mutex);
    if (!m_target) return false;
    m_target->post(std::move(fn));
    return true;
}

void dispatcher::close() {
    std::lock_guard lock(m_mutex);
    m_target = nullptr;
}

responder& responder::operator=(responder&& other) noexcept {
    if (this != &other) {
        if (m_sink) reject("command " + m_command + " was dropped without an answer");
        m_loop = std::move(other.m_loop);
        m_sink = std::move(other.m_sink);
        m_command = std::move(other.m_command);
    }
    return *this;
}

responder::~responder() {
    if (m_sink) reject("command " + m_command + " was dropped without an answer");
}

void responder::resolve(nlohmann::json value) {
    reply r;
    r.value = std::move(value);
    send(std::move(r));
}

void responder::resolve_bytes(binary_body bytes) {
    reply r;
    r.bytes = std::move(bytes);
    send(std::move(r));
}

void responder::resolve_in_sink() {
    reply r;
    r.in_sink = true;
    send(std::move(r));
}

void responder::reject(std::string message, failure_kind kind) {
    reply r;
    r.ok = false;
    r.error = std::move(message);
    r.kind = kind;
    send(std::move(r));
}

void responder::send(reply r) {
    if (!m_sink) return; // answered already: a second answer is a no-op
    reply_sink sink = std::move(m_sink);
    // Cleared before the sink runs, so an answer given from inside it, or the destructor, finds
    // nothing left to send.
    m_sink = nullptr;
    if (is_main_thread() || !m_loop) {
        sink(std::move(r));
        return;
    }
    m_loop->post([sink = std::move(sink), r = std::move(r)]() mutable { sink(std::move(r)); });
}

} // namespace shell
