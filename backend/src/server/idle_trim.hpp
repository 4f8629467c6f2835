#pragma once

#include <atomic>
#include <cstdint>

namespace zorvu {

// Gives the heap's free memory back to the system once the server has gone
// quiet after a burst of work. A burst (a hundred clients at once) leaves the
// allocator holding pages it freed but keeps for reuse, several times what an
// idle server needs; handing them back costs a walk of the heap, so it is done
// once per quiet spell, never while requests come in.
//
// The sessions call touch() for every request, frame and connection end; the
// server calls tick() from a periodic timer on its I/O thread.
class idle_trim {
public:
    void touch() { m_activity.fetch_add(1, std::memory_order_relaxed); }

    // True when the heap should be trimmed now: there was activity since the
    // last trim, and none in the period since the previous tick.
    bool tick() {
        auto now = m_activity.load(std::memory_order_relaxed);
        bool quiet = now == m_seen;
        m_seen = now;
        if (!quiet || now == m_trimmed_at) return false;
        m_trimmed_at = now;
        return true;
    }

private:
    std::atomic<std::uint64_t> m_activity{0};
    std::uint64_t m_seen = 0;       // activity at the last tick
    std::uint64_t m_trimmed_at = 0; // activity at the last trim
};

// Returns the free memory of every malloc arena to the system (glibc).
void release_free_heap();

} // namespace zorvu
