#pragma once

#include "shell/core/dispatcher.hpp"
#include "shell/ground/binary_body.hpp"
#include "shell/ground/result.hpp"
#include "shell/ground/unique_function.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// Why a call failed, for channels that carry a status (the binary routes).
enum class failure_kind { refused, not_found, bad_request, wrong_method, failed };

// The kind of failure an error's code names: "invalid_args" a bad request;
// "refused", "forbidden_path" and "not_allowed" (outside a scope, not let
// in) refused; "not_found" and "wrong_method" themselves; any other failed.
failure_kind failure_kind_of(const error& e);

struct reply {
    bool ok = true;
    nlohmann::json value;             // when ok and no bytes
    std::optional<binary_body> bytes; // when ok: raw bytes instead of JSON
    bool in_sink = false;             // when ok: the bytes went into the call's answer sink
    std::string error;                // when not ok
    failure_kind kind = failure_kind::failed;
};

using reply_sink = unique_function<void(reply)>;

// Answers one call exactly once. Move-only; safe to answer from any thread
// (the answer hops to the main loop). Dropped unanswered, it rejects.
class responder {
public:
    responder() = default;
    responder(dispatcher_ptr loop, reply_sink sink, std::string command)
        : m_loop(std::move(loop)), m_sink(std::move(sink)), m_command(std::move(command)) {}
    responder(responder&& other) noexcept = default;
    responder& operator=(responder&& other) noexcept;
    responder(const responder&) = delete;
    responder& operator=(const responder&) = delete;
    ~responder();

    void resolve(nlohmann::json value = nullptr);
    // Raw bytes, in memory or in a file (only where the call says its
    // transport takes files: invocation::file_answers).
    void resolve_bytes(binary_body bytes);
    // A 2xx whose bytes the command wrote into the call's answer sink
    // (invocation::answer_sink) itself.
    void resolve_in_sink();
    void reject(std::string message, failure_kind kind = failure_kind::failed);
    // Rejects with the error's message, as the kind its code names.
    void reject(const error& e) { reject(e.message, failure_kind_of(e)); }

    bool answered() const { return !m_sink; }
    const std::string& command() const { return m_command; }

private:
    void send(reply r);

    dispatcher_ptr m_loop;
    reply_sink m_sink;
    std::string m_command;
};

} // namespace shell
