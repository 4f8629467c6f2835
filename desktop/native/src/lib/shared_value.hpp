#pragma once

#include "shell/ground/result.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorvu {

// What a reader that minds the mark answers for a poisoned lock.
inline constexpr std::string_view k_poisoned_lock = "poisoned lock: another task failed inside";

// A lock-guarded optional value shared between handlers. A holder that
// fails (throws) while holding the lock marks it poisoned; readers decide
// whether to mind that.
template <class T>
class shared_value {
public:
    std::optional<T> load() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void store(T value) {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }
    // Runs `fn(std::optional<T>&)` under the lock.
    template <class F>
    auto with(F&& fn) {
        std::lock_guard lock(m_mutex);
        poison_guard guard{*this};
        return fn(m_value);
    }
    // As load(), for readers that refuse a value left by a failed holder.
    shell::result<std::optional<T>> load_checked() const {
        std::lock_guard lock(m_mutex);
        if (m_poisoned.load()) return shell::make_error("poisoned", std::string(k_poisoned_lock));
        return m_value;
    }
    bool poisoned() const { return m_poisoned.load(); }

private:
    struct poison_guard {
        shared_value& owner;
        int exceptions = std::uncaught_exceptions();
        ~poison_guard() {
            if (std::uncaught_exceptions() > exceptions) owner.m_poisoned = true;
        }
    };

    mutable std::mutex m_mutex;
    std::optional<T> m_value;
    std::atomic<bool> m_poisoned{false};
};

} // namespace zorvu
