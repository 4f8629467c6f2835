// Realtime frames from two sockets, alice's and bob's, handled by the hub as
// the WebSocket session hands them over, with alice's HTTP calls in between
// (a transfer insert is announced to the subscriptions that match it).
//
// Input: one step a line. "a" or "b" then a text frame from alice's or bob's
// socket; "A" or "B" then a binary frame; "h" then "<METHOD> <target> <body>",
// a call with alice's token. Placeholders (support.hpp) name the accounts.
//
// Besides the sanitizers: every frame a socket gets is a five-element JSON
// array, a frame never makes the hub throw, bob's socket never hears a row
// change (only alice inserts), and bob's join of alice's private topic is
// refused unless he holds her token.
#include "support.hpp"

#include "realtime/hub.hpp"
#include "realtime/sink.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

using namespace zorvu;
using nlohmann::json;

namespace {

constexpr std::size_t k_most_steps = 64;

class checking_sink final : public realtime::sink {
public:
    checking_sink(std::uint64_t id, bool is_bob) : m_id(id), m_is_bob(is_bob) {}

    void send(realtime::frame sent) override {
        const std::string& text = *sent;
        auto frame = json::parse(text, nullptr, false);
        if (!frame.is_array() || frame.size() != 5 || !frame[2].is_string() || !frame[3].is_string())
            fuzz::fail("the hub sent a frame that is not [join_ref, ref, topic, event, payload]", text);
        if (m_is_bob && frame[3] == "postgres_changes") fuzz::fail("bob heard a row change of alice's", text);
        last = std::move(frame);
    }
    void close(std::uint16_t, std::string) override { closed = true; }
    std::uint64_t id() const override { return m_id; }

    bool closed = false;
    json last; // the latest frame it got

private:
    std::uint64_t m_id;
    bool m_is_bob;
};

// Whether a text frame asks to join alice's private account topic with
// another token than alice's.
bool joins_private_topic_of(const fuzz::account& owner, std::string_view text) {
    auto frame = json::parse(text, nullptr, false);
    if (!frame.is_array() || frame.size() != 5 || frame[2] != "realtime:account_presence:" + owner.user_id ||
        frame[3] != "phx_join" || !frame[4].is_object())
        return false;
    const auto cfg = frame[4].find("config");
    if (cfg == frame[4].end() || !cfg->is_object()) return false;
    const auto priv = cfg->find("private");
    const auto token = frame[4].find("access_token");
    return priv != cfg->end() && *priv == true && (token == frame[4].end() || *token != owner.token);
}

void http_step(fuzz::server_state& state, std::string_view input, std::string_view line) {
    const auto parts = fuzz::split(line, " ");
    if (parts.size() < 2) return;
    const auto method = bhttp::string_to_verb(parts[0]);
    if (method == bhttp::verb::unknown || parts[1].empty() || parts[1][0] != '/') return;
    const auto body_at = parts[0].size() + 1 + parts[1].size() + 1;
    std::string body = body_at < line.size() ? std::string(line.substr(body_at)) : std::string();
    const auto request = fuzz::json_request(state, method, parts[1], std::move(body));
    fuzz::check_answer(state, input, request, state.dispatch(request));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::server_state state;
    state.restore();
    const std::string input = state.substitute(std::string_view(reinterpret_cast<const char*>(data), size));
    auto alice = std::make_shared<checking_sink>(1, false);
    auto bob = std::make_shared<checking_sink>(2, true);
    {
        std::lock_guard lock(state.ctx().state_mutex);
        for (auto& s : {alice, bob}) {
            if (state.ctx().hub.reserve_socket("127.0.0.1")) fuzz::fail("no place for a socket", input);
            state.ctx().hub.attach(s, "127.0.0.1");
        }
    }
    std::size_t steps = 0;
    for (auto line : fuzz::split(input, "\n")) {
        if (line.empty() || ++steps > k_most_steps) continue;
        const char kind = line[0];
        line.remove_prefix(1);
        if (kind == 'h') {
            http_step(state, input, line);
            continue;
        }
        checking_sink* from = kind == 'a' || kind == 'A'   ? alice.get()
                              : kind == 'b' || kind == 'B' ? bob.get()
                                                           : nullptr;
        if (!from || from->closed) continue; // a closing socket reads no more
        const bool binary = kind == 'A' || kind == 'B';
        const bool intrudes = from == bob.get() && !binary && joins_private_topic_of(state.alice(), line);
        from->last = nullptr;
        try {
            std::lock_guard lock(state.ctx().state_mutex);
            state.ctx().hub.on_frame(*from, std::string(line), binary, state.ctx());
        } catch (const std::exception& e) {
            fuzz::fail("a frame made the hub throw", e.what());
        }
        if (intrudes && from->last.is_array() && from->last[3] == "phx_reply" && from->last[4].is_object() &&
            from->last[4].value("status", "") == "ok")
            fuzz::fail("bob joined alice's private topic", from->last.dump());
    }
    {
        std::lock_guard lock(state.ctx().state_mutex);
        state.ctx().hub.detach(alice->id());
        state.ctx().hub.detach(bob->id());
    }
    fuzz::check_untouched(state, input);
    return 0;
}
