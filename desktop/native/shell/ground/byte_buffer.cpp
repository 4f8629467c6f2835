#include "shell/ground/byte_buffer.hpp"

#include <sys/mman.h>

namespace shell {

namespace {

constexpr std::uintptr_t k_page = 4096, k_huge_page = 2 * 1024 * 1024;

void prefer_huge_pages(void* data, std::size_t size) {
    if (size < 2 * k_huge_page) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + k_huge_page - 1) & ~(k_huge_page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(k_huge_page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    // The pages outside whole huge pages (up to 2 MiB at each end) are
    // faulted in by one call instead of one trap each. Only a hint too.
    const auto first = (reinterpret_cast<std::uintptr_t>(data) + k_page - 1) & ~(k_page - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(k_page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

} // namespace

std::vector<std::uint8_t> make_byte_buffer(std::size_t size) {
    std::vector<std::uint8_t> out;
    grow_byte_buffer(out, size);
    return out;
}

void grow_byte_buffer(std::vector<std::uint8_t>& buffer, std::size_t size) {
    if (size <= buffer.size()) return;
    if (size > buffer.capacity()) {
        // A new allocation: hint it before the first byte is touched.
        std::vector<std::uint8_t> bigger;
        bigger.reserve(size);
        prefer_huge_pages(bigger.data(), size);
        bigger.assign(buffer.begin(), buffer.end());
        buffer.swap(bigger);
    }
    buffer.resize(size);
}

} // namespace shell
