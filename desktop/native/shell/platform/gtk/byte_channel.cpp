/*
 * Moves bytes through pipes between two processes, with waits that an event file can break off.
 * Both transfer loops work in turns: they move what the pipe takes or holds, advance by that
 * count, and sleep in one shared poll helper when they must wait. Results are 0 or an errno value,
 * so callers need not look at errno themselves.
 */
#include "shell/platform/gtk/byte_channel.hpp"

#include "shell/ground/sigpipe_held.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace shell::gtk::byte_channel {

std::string entry_expression() {
    return std::string("(() => { const move = window.") + k_entry +
           "; if (typeof move !== 'function') return null; delete window." + k_entry + "; return move; })()";
}

int new_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    // Only a wish: a smaller pipe works as well, with more turns.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(k_pipe_bytes));
    return 0;
}

namespace {

// Waits until `fd` is ready for `events` or `cancel` is signalled: 0,
// ECANCELED, or the errno of the failure.
int wait_for(int fd, short events, int cancel) {
    pollfd fds[2] = {{fd, events, 0}, {cancel, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, cancel >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // Looked at before the data descriptor, so a cancel wins when both are ready.
        if (cancel >= 0 && (fds[1].revents & POLLIN)) return ECANCELED;
        return 0; // ready, or closed: the next call says which
    }
}

} // namespace

int lend_to_pipe(int fd, const void* data, std::size_t size, int cancel) {
    const shell::sigpipe_held held;
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking, so a full pipe gives EAGAIN and the waiting happens in poll, where cancel is
    // watched too. The flag stays set on the pipe afterwards.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    auto* p = static_cast<char*>(const_cast<void*>(data));
    std::size_t left = size;
    while (left > 0) {
        iovec piece{p, left};
        ssize_t n = ::vmsplice(fd, &piece, 1, SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINVAL) n = ::write(fd, p, left); // not a pipe after all
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            if (const int code = wait_for(fd, POLLOUT, cancel)) return code;
            continue;
        }
        if (n < 0) return errno;
        // A turn may take only part: if 1 MiB of 3 MiB went in, the next one starts 1 MiB further
        // with 2 MiB left.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

int read_stream(int fd, void* out, std::size_t size, int cancel, std::size_t* got) {
    auto* p = static_cast<char*>(out);
    std::size_t done = 0;
    int code = 0;
    while (done < size) {
        // Polling before each read keeps a blocking descriptor from holding the thread where
        // cancel could not reach it.
        if ((code = wait_for(fd, POLLIN, cancel))) break;
        const ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            code = errno;
            break;
        }
        if (n == 0) {
            code = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Set on failure as well, so the caller knows how much of the buffer is filled.
    if (got) *got = done;
    return code;
}

} // namespace shell::gtk::byte_channel
