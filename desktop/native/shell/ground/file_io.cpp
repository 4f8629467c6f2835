/*
 * Moves bytes between descriptors in loops that carry on after short transfers and interrupted
 * calls, and builds a crash-resistant file replacement on top of them. write_all picks a route
 * from its byte_source: memory goes through write, a stream through splice, a file through
 * sendfile, and the last two fall back to a heap buffer when the kernel refuses the pair of
 * descriptors. replace_file_atomically_at fills a temporary file with write_all, flushes and
 * closes it, and only then gives it the target's name; that order keeps the target whole.
 */
#include "shell/ground/file_io.hpp"

#include "shell/ground/byte_buffer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

namespace shell {

unique_fd::~unique_fd() {
    if (m_fd >= 0) ::close(m_fd);
}

int unique_fd::close() {
    // The member is cleared before the system call, so the destructor never closes the same number
    // twice, even after a failed close. Linux frees the number on most close errors, and by then
    // another thread may have been given it. With nothing held the result is 0.
    const int fd = std::exchange(m_fd, -1);
    return fd >= 0 ? ::close(fd) : 0;
}

int unique_fd::release() { return std::exchange(m_fd, -1); }

int write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A zero return sets no errno and makes no progress, so without this the loop could spin
        // forever.
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {

// Through a buffer, where the kernel cannot copy from file to file (an
// output opened for appending, a source that is not a regular file).
int copy_through_buffer(int out, int in, std::uint64_t from, std::uint64_t size) {
    constexpr std::size_t k_piece = 1024 * 1024;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, k_piece)));
    while (size > 0) {
        // The position comes from `from`, so the source's own offset is neither used nor moved.
        const ssize_t n = ::pread(in, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, k_piece)),
                                  static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        if (const int code = write_all(out, std::span(buffer.data(), static_cast<std::size_t>(n)))) return code;
        from += static_cast<std::uint64_t>(n);
        size -= static_cast<std::uint64_t>(n);
    }
    return 0;
}

} // namespace

int read_stream_exactly(int fd, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {

// A stream's next `size` bytes to `out`: moved by the kernel from the pipe
// (splice), else read through a buffer.
int copy_stream(int out, int in, std::uint64_t size) {
    while (size > 0) {
        // Null offsets make splice use and advance the descriptors' own positions. Each call asks
        // for at most 1 GiB, and the loop asks again for what is left.
        const ssize_t n = ::splice(in, nullptr, out, nullptr,
                                   static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 30)), SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EINVAL || errno == ESPIPE)) break; // not a pair splice takes
        if (n < 0) return errno;
        if (n == 0) return EIO; // the stream ended before its size
        size -= static_cast<std::uint64_t>(n);
    }
    // Takes over whatever splice left: the whole size when the first call was refused, nothing
    // when the loop above ran to its end.
    constexpr std::size_t k_piece = 1024 * 1024;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, k_piece)));
    while (size > 0) {
        const ssize_t n = ::read(in, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, k_piece)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        if (const int code = write_all(out, std::span(buffer.data(), static_cast<std::size_t>(n)))) return code;
        size -= static_cast<std::uint64_t>(n);
    }
    return 0;
}

} // namespace

int write_all(int fd, const byte_source& source) {
    if (!source.in_file()) return write_all(fd, source.bytes());
    if (source.is_stream()) return copy_stream(fd, source.file(), source.size());
    // sendfile reads at `from` and advances it, leaving the source descriptor's offset alone; this
    // is why the copy starts at the file's first byte wherever that offset stands.
    off_t from = 0;
    std::uint64_t left = source.size();
    while (left > 0) {
        const ssize_t n =
            ::sendfile(fd, source.file(), &from, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
        if (n < 0 && errno == EINTR) continue;
        // `from` and `left` already count what was sent, so the buffered copy resumes there and no
        // byte is written twice.
        if (n < 0 && (errno == EINVAL || errno == ENOSYS))
            return copy_through_buffer(fd, source.file(), static_cast<std::uint64_t>(from), left);
        if (n < 0) return errno;
        if (n == 0) return EIO; // the file ended before its size
        left -= static_cast<std::uint64_t>(n);
    }
    return 0;
}

int read_to_end(int fd, std::vector<std::uint8_t>& out, std::size_t first_size, std::uint64_t limit) {
    // The buffer never needs to be larger than one byte past the limit:
    // that byte is enough to tell that the file goes on.
    const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
    out.clear();
    // At least one byte of room, because a read into an empty buffer returns 0 and would pass for
    // the end of the file.
    grow_byte_buffer(out, std::max<std::size_t>(first_size, 1));
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (out.size() > limit) return EFBIG;
            // Doubles up to one byte past the limit. With a limit of 10 and a first size of 4 the
            // buffer goes 4, 8, 11: a file of 10 bytes then ends on a zero read, while an 11th
            // byte makes `used` exceed the limit and gives EFBIG.
            grow_byte_buffer(out, static_cast<std::size_t>(std::min<std::uint64_t>(out.size() * 2, most)));
        }
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used > limit) return EFBIG;
    }
    // Cuts off the spare room. Only this path trims, so after an error `out` still has its
    // buffer's size and its contents should not be used.
    out.resize(used);
    return 0;
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/a" the slash is at 0 and the cut would be empty, so the root is named outright; "/a/b"
    // gives "/a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

std::string random_suffix() {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::random_device random;
    std::string out;
    // The low four bits of each draw pick one digit, so 16 digits carry 64 bits.
    for (int i = 0; i < 16; ++i) out += k_hex[random() & 15];
    return out;
}

} // namespace

std::optional<os_failure> replace_file_atomically(const std::string& target, const byte_source& bytes,
                                                  const replace_options& options) {
    return replace_file_atomically_at(AT_FDCWD, target, bytes, options);
}

std::optional<os_failure> replace_file_atomically_at(int folder, const std::string& target, const byte_source& bytes,
                                                     const replace_options& options) {
    // The temporary file must share the target's folder, since a rename cannot cross file systems.
    // For "/a/b" this is "/a/" plus the prefix; without a slash, rfind's npos plus 1 wraps to 0
    // and only the prefix remains.
    const std::string beside = target.substr(0, target.rfind('/') + 1) + std::string(options.temp_prefix);
    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
        temp = beside + random_suffix();
        raw = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
        // Only a name already taken is worth another random suffix; any other error would come
        // back, so it is reported at once.
        if (raw < 0 && errno != EEXIST) return os_failure{"create", temp, errno};
    }
    if (raw < 0) return os_failure{"create", temp, EEXIST};
    unique_fd fd(raw);
    // `code` arrives by value, so the caller's errno is read before close and unlinkat can change
    // it. Closing again after a failed close does nothing.
    auto fail = [&](std::string_view step, const std::string& path, int code) {
        fd.close();
        ::unlinkat(folder, temp.c_str(), 0);
        return os_failure{step, path, code};
    };
    // The mode asked for at creation is narrowed by the umask; make it exact.
    if (options.exact_mode && ::fchmod(fd.get(), options.mode) != 0) return fail("protect", temp, errno);
    if (const int code = write_all(fd.get(), bytes)) return fail("write", temp, code);
    // Flushed before the rename: otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (::fsync(fd.get()) != 0) return fail("flush", temp, errno);
    if (fd.close() != 0) return fail("write", temp, errno);
    if (!options.keep_existing) {
        if (::renameat(folder, temp.c_str(), folder, target.c_str()) != 0) return fail("replace", target, errno);
        return std::nullopt;
    }
    // A rename that refuses to replace, or (where the file system lacks it)
    // a hard link, which refuses as well.
    if (::renameat2(folder, temp.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
    // Only these two codes lead on to the hard link; others, EEXIST among them, are final.
    if (errno != EINVAL && errno != ENOSYS) return fail("replace", target, errno);
    if (::linkat(folder, temp.c_str(), folder, target.c_str(), 0) != 0) return fail("replace", target, errno);
    ::unlinkat(folder, temp.c_str(), 0);
    return std::nullopt;
}

std::optional<os_failure> flush_folder(const std::string& folder) {
    unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return os_failure{"open", folder, errno};
    if (::fsync(fd.get()) != 0) return os_failure{"flush", folder, errno};
    return std::nullopt;
}

} // namespace shell
