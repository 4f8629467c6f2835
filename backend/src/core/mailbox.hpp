#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zorvu {

// Where one-time codes go instead of e-mail: kept in memory for the control
// API and, when a person runs the server, printed on the console.
class mailbox {
public:
    struct message {
        std::string email;
        std::string kind; // "otp"
        std::string code;
        std::int64_t at_ms = 0;
    };

    explicit mailbox(bool print_to_console) : m_print(print_to_console) {}
    void deliver(message m);
    std::vector<message> read(const std::string& email) const; // empty email: all
    void clear();

private:
    bool m_print;
    mutable std::mutex m_mutex;
    std::vector<message> m_messages;
};

} // namespace zorvu
