#include "shell/platform/gtk/byte_channel.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace shell::gtk::byte_channel {

std::string entry_expression() {
    return std::string("(() => { const move = window.") + k_entry +
           "; if (typeof move !== 'function') return null; delete window." + k_entry + "; return move; })()";
}

int new_memory_file() {
    const int fd = ::memfd_create("zorvu-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    return fd < 0 ? -errno : fd;
}

int seal_memory_file(int fd) {
    return ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0 ? 0 : errno;
}

int memory_file_of(const void* data, std::size_t size) {
    const int fd = new_memory_file();
    if (fd < 0) return fd;
    const auto* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            ::close(fd);
            return -code;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (const int code = seal_memory_file(fd)) {
        ::close(fd);
        return -code;
    }
    return fd;
}

std::optional<std::uint64_t> file_size(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

void prepare_to_fill(void* data, std::size_t size) {
    constexpr std::uintptr_t k_page = 4096, k_huge_page = 2 * 1024 * 1024;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    if (size >= 2 * k_huge_page) {
        const auto begin = (start + k_huge_page - 1) & ~(k_huge_page - 1);
        const auto end = (start + size) & ~(k_huge_page - 1);
        if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    const auto begin = (start + k_page - 1) & ~(k_page - 1);
    const auto end = (start + size) & ~(k_page - 1);
    // Only a hint: a system without it faults the pages in as they are written.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

int read_exactly(int fd, void* out, std::size_t size) {
    auto* p = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace shell::gtk::byte_channel
