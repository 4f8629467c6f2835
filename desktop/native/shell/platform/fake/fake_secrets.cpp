// The fake desktop's keyring: secrets in memory, used from worker threads;
// it can be away, fail, or hold its callers as a slow Secret Service does.
#include "shell/platform/fake/fake_backend.hpp"

namespace shell::fake {

// Keeps no secrets of its own: lookups and stores go through the owner pointer to a map in the
// platform, where the test's setters work on the same map under m_mutex. A lookup is counted,
// waits out a hold, takes an injected failure if one is due, then checks that the keyring is
// reachable and last searches the map. A store takes the same steps without the count and the
// wait.
class fake_secrets final : public shell::secret_store {
public:
    explicit fake_secrets(platform& owner) : m_owner(&owner) {}

protected:
    result<std::optional<std::string>> lookup_impl(std::string_view name) override {
        {
            std::unique_lock lock(m_owner->m_mutex);
            // Counted before the wait, so secret_lookups() already includes a lookup that is still
            // held.
            ++m_owner->m_secret_lookups;
            // The wait gives up m_mutex while it sleeps, so the test can change secrets or end the
            // hold meanwhile; the thread that ends the hold must be another one than this.
            m_owner->m_secret_lookups_released.wait(lock, [this] { return !m_owner->m_hold_secret_lookups; });
        }
        if (auto e = m_owner->injected("secrets.lookup")) return *e;
        // Locked afresh after the hold, so the lookup sees what was set while it waited.
        std::lock_guard lock(m_owner->m_mutex);
        if (!m_owner->m_secret_service) return make_error("secrets", "no Secret Service is reachable");
        auto it = m_owner->m_secret_values.find(name);
        // An unknown name is a success with an empty optional, not an error.
        if (it == m_owner->m_secret_values.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    noresult store_impl(std::string_view name, std::string_view, std::string_view secret) override {
        if (auto e = m_owner->injected("secrets.store")) return *e;
        std::lock_guard lock(m_owner->m_mutex);
        if (!m_owner->m_secret_service) return make_error("secrets", "no Secret Service is reachable");
        m_owner->m_secret_values[std::string(name)] = std::string(secret);
        return {};
    }

private:
    platform* m_owner;
};

std::unique_ptr<shell::secret_store> make_secrets(platform& owner) { return std::make_unique<fake_secrets>(owner); }

void platform::set_secret_service(bool reachable) {
    std::lock_guard lock(m_mutex);
    m_secret_service = reachable;
}
void platform::set_secret(std::string name, std::string secret) {
    std::lock_guard lock(m_mutex);
    m_secret_values[std::move(name)] = std::move(secret);
}
std::optional<std::string> platform::secret(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    auto it = m_secret_values.find(name);
    if (it == m_secret_values.end()) return std::nullopt;
    return it->second;
}

std::size_t platform::secret_lookups() const {
    std::lock_guard lock(m_mutex);
    return m_secret_lookups;
}
void platform::hold_secret_lookups(bool hold) {
    {
        std::lock_guard lock(m_mutex);
        m_hold_secret_lookups = hold;
    }
    // Several workers may be held at once, so all are woken.
    m_secret_lookups_released.notify_all();
}

} // namespace shell::fake
