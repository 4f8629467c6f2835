/*
 * Runs queued tasks on named worker threads that share one queue, one mutex and a stop flag. spawn
 * adds a task and wakes a worker; the destructor raises the flag, wakes them all and joins them
 * before it clears what is still queued.
 */
#include "shell/core/thread_pool.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace shell {

thread_pool::thread_pool(std::string name, unsigned threads) : m_name(std::move(name)) {
    if (threads == 0) threads = 1;
    for (unsigned i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { work(); });
        // Linux takes thread names of at most 15 characters plus the terminator and rejects longer
        // ones, hence the cut.
        pthread_setname_np(m_threads.back().native_handle(), m_name.substr(0, 15).c_str());
    }
}

thread_pool::~thread_pool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
    // Queued tasks are destroyed here, on the owner's thread: a responder
    // inside one rejects its call.
    m_queue.clear();
}

void thread_pool::spawn(task fn) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        m_queue.push_back(std::move(fn));
    }
    m_wake.notify_one();
}

void thread_pool::work() {
    for (;;) {
        task next;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Stopping wins over a non-empty queue, so the workers leave the remaining tasks to
            // the destructor.
            if (m_stopping) return;
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // An exception that left the thread's function would end the process; caught here, it
        // costs only this task.
        try {
            next();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: task failed: %s\n", m_name.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "%s: task failed\n", m_name.c_str());
        }
    }
}

} // namespace shell
