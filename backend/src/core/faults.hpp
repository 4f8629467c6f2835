#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorvu {

// Faults that the control API arms for the next requests on a path.
class faults {
public:
    struct rule {
        std::string method; // empty: any method but OPTIONS
        std::string path;   // matches every request path that starts with it
        int status = 0;     // 0: no status of its own (delay only)
        std::string body;   // answer body for a status fault
        int delay_ms = 0;
        bool drop = false; // close the socket without an answer
        int remaining = 1;
    };

    void add(rule r);
    void clear();
    std::vector<rule> list() const;
    // Takes one use of the first matching rule.
    std::optional<rule> take(const std::string& method, const std::string& path);

private:
    mutable std::mutex m_mutex;
    std::vector<rule> m_rules;
};

} // namespace zorvu
