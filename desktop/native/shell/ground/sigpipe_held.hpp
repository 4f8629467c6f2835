#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace shell {

// SIGPIPE held back on this thread while it writes to a pipe or socket
// whose other end may be gone: the write fails with EPIPE instead of the
// process getting the signal. One raised meanwhile is taken off again
// before the thread's mask is put back (unless it was held back already).
class sigpipe_held {
public:
    sigpipe_held() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_before);
    }
    ~sigpipe_held() {
        if (sigismember(&m_before, SIGPIPE)) return;
        const timespec now{0, 0};
        while (::sigtimedwait(&m_pipe, nullptr, &now) == SIGPIPE) {}
        pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }
    sigpipe_held(const sigpipe_held&) = delete;
    sigpipe_held& operator=(const sigpipe_held&) = delete;

private:
    sigset_t m_pipe{};
    sigset_t m_before{};
};

} // namespace shell
