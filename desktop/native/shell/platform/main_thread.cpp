/*
 * Remembers one thread's id in an atomic that any thread may read, so a call made elsewhere aborts
 * the process.
 */
#include "shell/platform/main_thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace shell {

namespace {
// Equals no running thread's id until marked, so require_main_thread aborts before then.
std::atomic<std::thread::id> g_main_thread{};
}

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void require_main_thread(const char* file, unsigned line, const char* function) {
    if (is_main_thread()) return;
    std::fprintf(stderr, "%s:%u: %s called off the main thread\n", file, line, function);
    std::abort();
}

} // namespace shell
