#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace zorvu {

// Wall clock of the server: system time plus an offset that tests move
// through the control API (token expiry, code expiry, request signing skew).
class clock {
public:
    using time_point = std::chrono::system_clock::time_point;

    time_point now() const;
    std::int64_t now_ms() const;
    std::int64_t now_s() const;
    std::int64_t offset_ms() const { return m_offset_ms.load(); }
    void set_offset_ms(std::int64_t ms) { m_offset_ms.store(ms); }
    void advance_ms(std::int64_t ms) { m_offset_ms.fetch_add(ms); }

private:
    std::atomic<std::int64_t> m_offset_ms{0};
};

// ISO 8601 in UTC with milliseconds and "Z", e.g. 2024-05-01T10:00:00.123Z.
std::string iso8601_ms(std::int64_t epoch_ms);
// Parses the ISO 8601 forms the clients send ("Z" or "+hh:mm" offsets,
// optional fraction). Returns false when the text is not such a time.
bool parse_iso8601(const std::string& text, std::int64_t& epoch_ms);

} // namespace zorvu
