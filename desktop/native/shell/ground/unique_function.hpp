/*
 * Wraps a callable of any type behind one heap-allocated virtual interface, so that
 * unique_function has a fixed size and moves by handing over a pointer.
 */
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace shell {

template <class Signature>
class unique_function;

// A move-only callable: closures handed between threads own what they capture
// (a responder, a buffer) and so cannot be copied.
template <class R, class... Args>
class unique_function<R(Args...)> {
public:
    unique_function() = default;
    unique_function(std::nullptr_t) {}

    // The condition keeps this template from taking a unique_function itself, which would wrap one
    // wrapper in another instead of leaving it to the move constructor.
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, unique_function>>>
    unique_function(F&& fn) : m_impl(std::make_unique<model<std::decay_t<F>>>(std::forward<F>(fn))) {}

    unique_function(unique_function&&) noexcept = default;
    unique_function& operator=(unique_function&&) noexcept = default;

    explicit operator bool() const { return m_impl != nullptr; }

    // Needs a callable inside: an empty or moved-from object holds a null pointer, so test it with
    // operator bool first.
    R operator()(Args... args) { return m_impl->call(std::forward<Args>(args)...); }

private:
    struct concept_t {
        virtual ~concept_t() = default;
        virtual R call(Args... args) = 0;
    };
    template <class F>
    struct model final : concept_t {
        explicit model(F&& fn) : m_fn(std::move(fn)) {}
        explicit model(const F& fn) : m_fn(fn) {}
        R call(Args... args) override { return m_fn(std::forward<Args>(args)...); }
        F m_fn;
    };

    std::unique_ptr<concept_t> m_impl;
};

using task = unique_function<void()>;

} // namespace shell
