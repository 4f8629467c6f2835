#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace zorvu {

// What happened, for the control API's dumps: requests (method, path, status;
// never headers, bodies or query values) and broadcasts. Each record is kept
// as its JSON text; the oldest go once a kind holds more than k_max_entries
// records or k_max_bytes of text (a broadcast's payload may be a megabyte).
class recorder {
public:
    static constexpr std::size_t k_max_entries = 2000;
    static constexpr std::size_t k_max_bytes = 4 * 1024 * 1024;

    void request(const nlohmann::json& entry) { m_requests.push(entry); }
    void broadcast(const nlohmann::json& entry) { m_broadcasts.push(entry); }
    // JSON arrays of the records, oldest first.
    std::string requests() const { return m_requests.dump(); }
    std::string broadcasts() const { return m_broadcasts.dump(); }
    void clear() {
        m_requests.clear();
        m_broadcasts.clear();
    }

private:
    class log {
    public:
        void push(const nlohmann::json& entry) {
            std::string text = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            std::lock_guard lock(m_mutex);
            m_bytes += text.size();
            m_entries.push_back(std::move(text));
            while (m_entries.size() > k_max_entries || (m_bytes > k_max_bytes && m_entries.size() > 1)) {
                m_bytes -= m_entries.front().size();
                m_entries.pop_front();
            }
        }
        std::string dump() const {
            std::lock_guard lock(m_mutex);
            std::string out = "[";
            for (auto& e : m_entries) out += (out.size() > 1 ? "," : "") + e;
            return out + "]";
        }
        void clear() {
            std::lock_guard lock(m_mutex);
            m_entries.clear();
            m_bytes = 0;
        }

    private:
        mutable std::mutex m_mutex;
        std::deque<std::string> m_entries;
        std::size_t m_bytes = 0;
    };
    log m_requests, m_broadcasts;
};

} // namespace zorvu
