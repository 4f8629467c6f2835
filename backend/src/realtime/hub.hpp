#pragma once

#include "auth/identity.hpp"
#include "core/context.hpp"
#include "realtime/protocol.hpp"
#include "realtime/sink.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvu::realtime {

// The realtime service: connections, their channel subscriptions, broadcast
// relay and row-change delivery. Called with ctx.state_mutex held.
class hub {
public:
    // A place for one more socket of `peer`, taken as its upgrade is accepted
    // (before the handshake): the refusal's text when the peer or the server
    // holds as many as it may. The place is given back by detach, or by
    // release_socket when the handshake fails.
    std::optional<std::string> reserve_socket(const std::string& peer);
    void release_socket(const std::string& peer);
    void attach(std::shared_ptr<sink> s, const std::string& peer);
    void detach(std::uint64_t id);
    void on_frame(sink& from, const std::string& data, bool binary, context& ctx);

    // A broadcast that the server itself sends (revocations, pairing, and the
    // control API's spoofed messages).
    void broadcast_from_server(const std::string& subtopic, bool is_private, const std::string& event,
                               const nlohmann::json& payload, context& ctx, const std::string& origin = "server");
    // The REST broadcast endpoint: the sender is identified by its token only.
    // Returns false when the topic is not open to that caller's broadcasts.
    bool broadcast_from_rest(const std::string& subtopic, bool is_private, const std::string& event,
                             const nlohmann::json& payload, const auth::token_check& caller, context& ctx);
    // A row was inserted into `table`; deliver it to matching subscriptions of
    // the row's owner.
    void announce_insert(const std::string& table, const nlohmann::json& record, const nlohmann::json& columns,
                         const std::string& owner_user_id, context& ctx);
    void close_all();
    nlohmann::json dump_subscriptions() const;

    static bool may_join_private(const std::string& subtopic, const auth::token_check& caller);
    // Clients broadcast only on their own account channel. Every other topic
    // hears the server alone: an inbox must not hear a forged transfer, nor a
    // pairing channel a forged phone from whoever saw its QR code.
    static bool client_may_broadcast(const std::string& subtopic, bool is_private, const auth::token_check& caller);

private:
    struct binding {
        std::int64_t id = 0;
        std::string event, schema, table;
        std::optional<std::string> filter_text;
        std::string column, value; // parsed filter, when there is one
    };
    struct subscription {
        std::string topic; // full topic, "realtime:<subtopic>"
        nlohmann::json join_ref;
        bool is_private = false;
        bool self = false;
        bool ack = false;
        auth::token_check caller;
        std::vector<binding> bindings;
    };
    struct connection {
        std::weak_ptr<sink> link;
        std::string peer;
        std::map<std::string, subscription> subs; // by full topic
        // Refused messages it may still send before it is closed; one comes
        // back every refusal_regain.
        int refusals_left;
        std::chrono::steady_clock::time_point refusals_counted;
        bool closed = false;
    };

    // Answers `m` with an error of `reason` (cut short: it may quote the
    // client), or closes the socket of a client that keeps on being refused.
    void refuse(connection& c, sink& s, const message& m, std::string reason);
    void handle_join(connection& c, sink& s, const message& m, std::size_t frame_bytes, context& ctx);
    // The row bindings of a join's config, each given its id and echoed as the
    // reply names it; else why the join is refused.
    std::optional<std::string> read_bindings(const nlohmann::json& config, subscription& sub, nlohmann::json& echoed);
    static std::optional<std::string> read_binding(const nlohmann::json& b, binding& out);
    void handle_broadcast(connection& c, sink& s, const message& m, context& ctx);
    void handle_access_token(connection& c, sink& s, const message& m, context& ctx);
    void send(sink& s, const message& m);
    // The control API's record of broadcasts, kept only when it can be read.
    void record(context& ctx, const std::string& subtopic, bool is_private, const std::string& event,
                const nlohmann::json& payload, nlohmann::json from);
    void deliver_broadcast(const std::string& topic, bool is_private, const std::string& event,
                           const nlohmann::json& payload, std::uint64_t sender, context& ctx);
    bool token_still_valid(connection& c, sink& s, subscription& sub, context& ctx);

    std::map<std::uint64_t, connection> m_connections;
    std::map<std::string, std::size_t> m_sockets_of_peer; // reserved or attached
    std::size_t m_sockets = 0;
    std::int64_t m_next_binding = 1;
};

} // namespace zorvu::realtime
