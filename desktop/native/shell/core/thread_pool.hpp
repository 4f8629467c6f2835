#pragma once

#include "shell/ground/unique_function.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shell {

// A fixed set of threads running queued tasks in order of arrival. Tasks
// never touch the window system; they post their results to the main loop.
// Destruction lets running tasks finish and drops the queued ones.
class thread_pool {
public:
    thread_pool(std::string name, unsigned threads);
    ~thread_pool();
    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    void spawn(task fn);

private:
    void work();

    std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<task> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace shell
