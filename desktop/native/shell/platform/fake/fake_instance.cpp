// One copy of the program at a time, on a session bus in memory that every
// fake platform of the process shares.
#include "shell/platform/fake/fake_platform.hpp"

#include <map>
#include <mutex>

namespace shell::fake {

namespace {

// The names claimed on the fake session bus, by holder.
struct fake_session_bus {
    std::mutex mutex;
    std::map<std::string, platform*, std::less<>> holders;
};

fake_session_bus& session_bus() {
    static fake_session_bus bus;
    return bus;
}

} // namespace

void platform::release_instance() {
    auto& bus = session_bus();
    std::lock_guard lock(bus.mutex);
    std::erase_if(bus.holders, [this](const auto& held) { return held.second == this; });
}

result<instance_claim> platform::claim_instance_impl(const std::string& name, const std::vector<std::string>& arguments,
                                                     launch_handler on_launch) {
    if (auto e = injected("claim_instance")) return *e;
    if (!m_session_bus) return instance_claim::alone;
    auto& bus = session_bus();
    std::lock_guard lock(bus.mutex);
    auto held = bus.holders.find(name);
    if (held == bus.holders.end() || held->second == this) {
        bus.holders[name] = this;
        m_claimed.push_back(name);
        m_on_launch = std::move(on_launch);
        note("claim_instance " + name);
        return instance_claim::first;
    }
    if (auto e = injected("hand_over")) return *e;
    platform* holder = held->second;
    holder->post([holder, arguments] {
        if (holder->m_on_launch) holder->m_on_launch(arguments);
    });
    note("hand_over " + name);
    return instance_claim::handed_over;
}

} // namespace shell::fake
