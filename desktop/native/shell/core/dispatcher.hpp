#pragma once

#include "shell/ground/unique_function.hpp"

#include <memory>
#include <mutex>

namespace shell {

class platform;

// The way back to the main loop, shared with everything that may outlive the
// application (worker tasks, responders). Once closed, posts are dropped.
class dispatcher {
public:
    explicit dispatcher(platform& target) : m_target(&target) {}

    // Queues `fn` for the main loop; false when the loop is gone.
    bool post(task fn);
    void close();

private:
    std::mutex m_mutex;
    platform* m_target;
};

using dispatcher_ptr = std::shared_ptr<dispatcher>;

} // namespace shell
