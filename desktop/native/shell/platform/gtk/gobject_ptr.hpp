/*
 * Ties GLib resources to C++ scope, so that early returns release them too. Object references can
 * be copied, shared and moved; errors and strings stay with the one holder that received them; a
 * signal connection can be handed on by move construction only. An empty holder is valid
 * everywhere and releases nothing.
 */
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <string>
#include <utility>

// RAII for GLib: object references, errors, strings, signal connections.
namespace shell::gtk {

// Owns one reference of a GObject.
template <class T>
class gobject_ptr {
public:
    gobject_ptr() = default;
    // Takes over a reference the caller owns (full transfer); a floating
    // reference is sunk.
    static gobject_ptr adopt(T* p) {
        gobject_ptr out;
        out.m_ptr = p;
        // A new GTK widget, for example, starts with a floating reference. Sinking makes that one
        // ours without raising the count; left floating, it would be taken over by the first
        // container that sinks it, and two owners would release one reference.
        if (p && g_object_is_floating(p)) g_object_ref_sink(p);
        return out;
    }
    // Adds a reference of its own (none transfer).
    static gobject_ptr share(T* p) {
        gobject_ptr out;
        // Unlike adopt, this leaves the caller's reference alone: the count goes up by one, and
        // the caller still releases its own.
        out.m_ptr = p ? static_cast<T*>(g_object_ref(p)) : nullptr;
        return out;
    }
    gobject_ptr(const gobject_ptr& o) : m_ptr(o.m_ptr ? static_cast<T*>(g_object_ref(o.m_ptr)) : nullptr) {}
    gobject_ptr(gobject_ptr&& o) noexcept : m_ptr(std::exchange(o.m_ptr, nullptr)) {}
    // Taking the argument by value serves copy and move alike. After the swap it holds the old
    // pointer and releases it on return, which also makes self-assignment harmless.
    gobject_ptr& operator=(gobject_ptr o) noexcept {
        std::swap(m_ptr, o.m_ptr);
        return *this;
    }
    ~gobject_ptr() { reset(); }

    void reset() {
        // Emptied before the unref, since dropping the last reference can run code that comes back
        // to this holder.
        if (m_ptr) g_object_unref(std::exchange(m_ptr, nullptr));
    }
    T* get() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

private:
    T* m_ptr = nullptr;
};

class gerror_ptr {
public:
    gerror_ptr() = default;
    gerror_ptr(const gerror_ptr&) = delete;
    gerror_ptr& operator=(const gerror_ptr&) = delete;
    ~gerror_ptr() {
        if (m_error) g_error_free(m_error);
    }
    // For the GError** argument of a GLib call. GLib expects the pointer behind it to be null, so
    // use a holder that has no error yet.
    GError** out() { return &m_error; }
    const GError* get() const { return m_error; }
    explicit operator bool() const { return m_error != nullptr; }
    std::string message() const { return m_error && m_error->message ? m_error->message : "unknown error"; }

private:
    GError* m_error = nullptr;
};

// A gchar* from GLib, freed with g_free.
class gstring_ptr {
public:
    explicit gstring_ptr(gchar* s = nullptr) : m_s(s) {}
    gstring_ptr(const gstring_ptr&) = delete;
    gstring_ptr& operator=(const gstring_ptr&) = delete;
    ~gstring_ptr() { g_free(m_s); }
    const gchar* get() const { return m_s; }
    std::string str() const { return m_s ? m_s : ""; }
    explicit operator bool() const { return m_s != nullptr; }

private:
    gchar* m_s;
};

// A signal handler connected with `this`, disconnected when this goes.
class signal_connection {
public:
    signal_connection() = default;
    // Takes no reference on the instance, and data is passed as it is: both must stay valid while
    // the handler is connected.
    signal_connection(gpointer instance, const char* signal, GCallback handler, gpointer data)
        : m_instance(instance), m_id(g_signal_connect(instance, signal, handler, data)) {}
    signal_connection(const signal_connection&) = delete;
    signal_connection& operator=(const signal_connection&) = delete;
    signal_connection(signal_connection&& o) noexcept
        : m_instance(std::exchange(o.m_instance, nullptr)), m_id(std::exchange(o.m_id, 0)) {}
    ~signal_connection() { disconnect(); }
    void disconnect() {
        // The handler may already be gone by another way, and GLib warns when asked to disconnect
        // an unknown id. An id of 0 means that connecting failed.
        if (m_instance && m_id && g_signal_handler_is_connected(m_instance, m_id))
            g_signal_handler_disconnect(m_instance, m_id);
        m_instance = nullptr;
        m_id = 0;
    }

private:
    gpointer m_instance = nullptr;
    gulong m_id = 0;
};

} // namespace shell::gtk
