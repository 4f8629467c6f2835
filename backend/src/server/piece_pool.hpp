#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zorvu {

// Buffers for upload bodies, of one size, kept from one upload to the next
// instead of going back to the system. A page the process touches for the
// first time costs a fault, about 14 us on these virtual machines (some
// 3.5 ms for a 1 MiB buffer), and an upload that took fresh buffers paid
// it again for every one of them, the first included, which the digests
// wait for. At most `keep` buffers stay with the pool; more are freed.
class piece_pool {
public:
    using piece = std::unique_ptr<char[]>;

    piece_pool(std::size_t piece_size, std::size_t keep) : m_piece_size(piece_size), m_keep(keep) {}
    piece_pool(const piece_pool&) = delete;
    piece_pool& operator=(const piece_pool&) = delete;

    std::size_t piece_size() const { return m_piece_size; }
    // A kept buffer when there is one, else a new one; safe from any thread.
    piece take();
    void give(piece p);
    std::size_t kept() const;

private:
    const std::size_t m_piece_size;
    const std::size_t m_keep;
    mutable std::mutex m_mutex;
    std::vector<piece> m_kept;
};

} // namespace zorvu
