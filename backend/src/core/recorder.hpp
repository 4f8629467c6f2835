#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

namespace zorvu {

// What happened, for the control API's dumps: requests (method, path, status;
// never headers, bodies or query values) and broadcasts.
class recorder {
 public:
  void request(nlohmann::json entry) { push(m_requests, std::move(entry)); }
  void broadcast(nlohmann::json entry) { push(m_broadcasts, std::move(entry)); }
  nlohmann::json requests() const { return dump(m_requests); }
  nlohmann::json broadcasts() const { return dump(m_broadcasts); }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    m_broadcasts.clear();
  }

 private:
  void push(std::deque<nlohmann::json>& q, nlohmann::json e) {
    std::lock_guard lock(m_mutex);
    q.push_back(std::move(e));
    if (q.size() > 2000) q.pop_front();
  }
  nlohmann::json dump(const std::deque<nlohmann::json>& q) const {
    std::lock_guard lock(m_mutex);
    auto out = nlohmann::json::array();
    for (auto& e : q) out.push_back(e);
    return out;
  }
  mutable std::mutex m_mutex;
  std::deque<nlohmann::json> m_requests, m_broadcasts;
};

}  // namespace zorvu
