/*
 * Recycles upload buffers, last in first out, under one mutex; the caller owns a piece between
 * take and give.
 */
#include "server/piece_pool.hpp"

namespace zorvu {

piece_pool::piece piece_pool::take() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_kept.empty()) {
            auto p = std::move(m_kept.back());
            m_kept.pop_back();
            return p;
        }
    }
    // Allocated after the lock is released; the bytes are uninitialised.
    return piece(new char[m_piece_size]);
}

void piece_pool::give(piece p) {
    if (!p) return;
    std::lock_guard lock(m_mutex);
    if (m_kept.size() < m_keep) m_kept.push_back(std::move(p));
}

std::size_t piece_pool::kept() const {
    std::lock_guard lock(m_mutex);
    return m_kept.size();
}

} // namespace zorvu
