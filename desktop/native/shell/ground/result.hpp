#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace shell {

// What went wrong, in words a caller can pass on unchanged. `code` is a short
// machine tag ("io", "not_found", "invalid_args"...), `message` the display text.
struct error {
    std::string code;
    std::string message;
};

inline error make_error(std::string code, std::string message) { return error{std::move(code), std::move(message)}; }

// A value or an error. Expected failures travel in this; exceptions are for bugs.
template <class T>
class [[nodiscard]] result {
public:
    result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    result(error err) : m_state(std::in_place_index<1>, std::move(err)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(m_state);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(m_state);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_state));
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const error& err() const {
        assert(!ok());
        return std::get<1>(m_state);
    }
    error&& take_error() {
        assert(!ok());
        return std::get<1>(std::move(m_state));
    }

private:
    std::variant<T, error> m_state;
};

// A success without a value, or an error.
template <>
class [[nodiscard]] result<void> {
public:
    result() = default;
    result(error err) : m_error(std::move(err)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }

    const error& err() const {
        assert(m_failed);
        return m_error;
    }
    error&& take_error() {
        assert(m_failed);
        return std::move(m_error);
    }

private:
    error m_error;
    bool m_failed = false;
};

using noresult = result<void>;

} // namespace shell
