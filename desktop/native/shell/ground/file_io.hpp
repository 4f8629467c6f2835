#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Small POSIX file steps shared by the plug-ins and commands that write to
// the disk. Failures come back as errno values (with the step and the path
// where one is useful); each caller words its own error texts. Blocking.
namespace shell {

// A file descriptor closed when it goes.
class unique_fd {
public:
    explicit unique_fd(int fd) : m_fd(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : m_fd(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            close();
            m_fd = other.release();
        }
        return *this;
    }
    ~unique_fd();
    int get() const { return m_fd; }
    // Closes now: 0, or -1 with errno set (close() may report a failure of
    // buffered writes).
    int close();
    // Gives the descriptor up without closing it.
    int release();

private:
    int m_fd;
};

// Writes all of `bytes`, again after an interrupted or short write. 0, or
// the errno of the failure (EIO when the system takes no byte at all).
int write_all(int fd, std::span<const std::uint8_t> bytes);

// Where a write takes its bytes from: memory, the first `size` bytes of an
// open file (copied by the kernel from file to file, never through a
// buffer of the process), or the next `size` bytes of a stream (a pipe
// another process writes into meanwhile; moved by the kernel from the pipe
// where it can, and readable once). Borrows each: they must outlive the
// write.
class byte_source {
public:
    byte_source(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    static byte_source of_file(int fd, std::uint64_t size) {
        byte_source out({});
        out.m_file = fd;
        out.m_size = size;
        return out;
    }
    static byte_source of_stream(int fd, std::uint64_t size) {
        byte_source out = of_file(fd, size);
        out.m_stream = true;
        return out;
    }
    // In a file or a stream: not in memory.
    bool in_file() const { return m_file >= 0; }
    bool is_stream() const { return m_stream; }
    std::uint64_t size() const { return in_file() ? m_size : m_bytes.size(); }
    std::span<const std::uint8_t> bytes() const { return m_bytes; }
    int file() const { return m_file; }

private:
    std::span<const std::uint8_t> m_bytes;
    int m_file = -1;
    std::uint64_t m_size = 0;
    bool m_stream = false;
};

// Writes all of `source` to `fd` (a file's bytes from its start, whatever
// its offset; a stream's next bytes). 0, or the errno of the failure; EIO
// when the source file or stream holds fewer bytes than it was said to.
int write_all(int fd, const byte_source& source);

// Reads exactly `size` bytes of the stream `fd` into `out`, waiting for them
// as they come: 0, EIO when the stream ends before, or the errno.
int read_stream_exactly(int fd, std::uint8_t* out, std::size_t size);

// Reads `fd` to its end into `out` (replacing what it held). The first
// buffer holds `first_size` bytes: for a file of known size, one more than
// that size, so that its end is a zero-length read into spare room and the
// buffer never grows. 0, EFBIG once more than `limit` bytes came, or the
// errno of the failure.
int read_to_end(int fd, std::vector<std::uint8_t>& out, std::size_t first_size, std::uint64_t limit = UINT64_MAX);

// Where a step on a path failed: "create", "protect", "write", "flush",
// "replace" (the new file over the target), or "open" (a folder).
struct os_failure {
    std::string_view step;
    std::string path;
    int code = 0;
};

struct replace_options {
    // The new file's name beside the target, before a random suffix.
    std::string_view temp_prefix;
    // The new file's mode, narrowed by the umask unless `exact_mode`.
    unsigned mode = 0666;
    bool exact_mode = false;
    // Never replaces: when `target` exists (a link too), the step
    // "replace" fails with EEXIST and `target` is left as it was.
    bool keep_existing = false;
};

// Replaces the file `target` (an absolute path) with `bytes` in one step:
// a new file beside it (created exclusively, never through a link, with a
// random suffix so that two programs saving at once never share one), all
// bytes written and flushed to disk, then renamed over `target`. On any
// failure the new file is removed and `target` is left as it was. The
// rename lasts once the folder is flushed too (flush_folder).
std::optional<os_failure> replace_file_atomically(const std::string& target, const byte_source& bytes,
                                                  const replace_options& options);
// The same for the entry `target` of the open folder `folder` (a descriptor
// for the *at calls): the new file is made and renamed in that folder,
// wherever its path leads meanwhile.
std::optional<os_failure> replace_file_atomically_at(int folder, const std::string& target, const byte_source& bytes,
                                                     const replace_options& options);
inline std::optional<os_failure> replace_file_atomically(const std::string& target, std::span<const std::uint8_t> bytes,
                                                         const replace_options& options) {
    return replace_file_atomically(target, byte_source(bytes), options);
}

// The folder part of an absolute path, without its final '/' ("/" for a
// file in the root).
std::string folder_of(const std::string& path);

// Flushes a folder's entries to disk. Failures: "open" or "flush".
std::optional<os_failure> flush_folder(const std::string& folder);

} // namespace shell
