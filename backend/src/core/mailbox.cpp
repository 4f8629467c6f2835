/*
 * Stores delivered codes in order of arrival and returns them by address, under one mutex.
 */
#include "core/mailbox.hpp"

#include <iostream>

namespace zorvu {

void mailbox::deliver(message m) {
    std::lock_guard lock(m_mutex);
    if (m_print) std::cout << "[mailbox] code for " << m.email << ": " << m.code << std::endl;
    m_messages.push_back(std::move(m));
    // Caps the memory used: the 1001st message pushes out the oldest one.
    if (m_messages.size() > 1000) m_messages.erase(m_messages.begin());
}

std::vector<mailbox::message> mailbox::read(const std::string& email) const {
    std::lock_guard lock(m_mutex);
    std::vector<message> out;
    for (auto& m : m_messages)
        if (email.empty() || m.email == email) out.push_back(m);
    return out;
}

void mailbox::clear() {
    std::lock_guard lock(m_mutex);
    m_messages.clear();
}

} // namespace zorvu
