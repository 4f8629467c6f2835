/*
 * Gives the server's time as system time plus a movable offset, and turns epoch milliseconds into
 * ISO 8601 text and back. The three time getters all go through now(), so a changed offset shows
 * in each at the next call.
 */
#include "core/clock.hpp"

#include <cstdio>
#include <ctime>

namespace zorvu {

clock::time_point clock::now() const {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(m_offset_ms.load());
}

std::int64_t clock::now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

std::int64_t clock::now_s() const { return now_ms() / 1000; }

std::string iso8601_ms(std::int64_t epoch_ms) {
    // Rounds down for times before 1970, so that `ms` stays within 0 to 999: -1 gives second -1
    // and 999 ms, where plain division would give second 0 and -1 ms.
    std::int64_t secs = epoch_ms >= 0 ? epoch_ms / 1000 : (epoch_ms - 999) / 1000;
    int ms = int(epoch_ms - secs * 1000);
    std::time_t t = std::time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

bool parse_iso8601(const std::string& s, std::int64_t& out) {
    int Y, M, D, h, m, sec;
    int consumed = 0;
    // Requiring 19 consumed characters rejects short fields such as 2024-5-1, which sscanf alone
    // would accept.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &consumed) != 6 || consumed != 19)
        return false;
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return false;
    std::size_t i = 19;
    int ms = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        int digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits past the third are dropped and missing ones filled with zeros below: .1239
            // gives 123, .5 gives 500.
            if (digits < 3) ms = ms * 10 + (s[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0) return false;
        for (int d = digits; d < 3; ++d) ms *= 10;
    }
    int offset_min = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (i + 6 > s.size() || std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return false;
        offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return false;
    }
    if (i != s.size()) return false;
    std::tm tm{};
    tm.tm_year = Y - 1900;
    tm.tm_mon = M - 1;
    tm.tm_mday = D;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    std::time_t t = timegm(&tm);
    // Local time minus its offset is UTC: 12:00 at +02:00 has offset_min 120 and becomes 10:00.
    out = (std::int64_t(t) - offset_min * 60) * 1000 + ms;
    return true;
}

} // namespace zorvu
