/*
 * Keeps the armed faults in the order they were added and hands them out by method and path
 * prefix, all under one mutex.
 */
#include "core/faults.hpp"

namespace zorvu {

void faults::add(rule r) {
    std::lock_guard lock(m_mutex);
    m_rules.push_back(std::move(r));
}

void faults::clear() {
    std::lock_guard lock(m_mutex);
    m_rules.clear();
}

std::vector<faults::rule> faults::list() const {
    std::lock_guard lock(m_mutex);
    return m_rules;
}

std::optional<faults::rule> faults::take(const std::string& method, const std::string& path) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
        bool method_ok = it->method.empty() ? method != "OPTIONS" : it->method == method;
        if (!method_ok || path.rfind(it->path, 0) != 0) continue;
        // Copied before the erase, which would leave `it` invalid. The copy still shows the count
        // from before this use.
        rule r = *it;
        if (--it->remaining <= 0) m_rules.erase(it);
        return r;
    }
    return std::nullopt;
}

} // namespace zorvu
