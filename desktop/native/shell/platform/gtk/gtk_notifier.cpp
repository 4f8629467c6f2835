// Desktop notifications over the session bus (the freedesktop
// notification service), asynchronously: every step is a GDBus call whose
// answer comes back to the main loop, so no thread waits for a server that
// is slow or silent, and a deadline bounds the whole exchange. The caller is
// answered once the notification has been handed to the server: a server
// that then refuses it (one at its limit of notifications on screen) or
// never answers is logged, not reported, as the display is the system's.
#include "shell/platform/gtk/gtk_backend.hpp"

#include <gio/gio.h>

#include <chrono>
#include <iostream>
#include <string>
#include <utility>

namespace shell::gtk {

namespace {

constexpr const char* k_service = "org.freedesktop.Notifications";
constexpr const char* k_object = "/org/freedesktop/Notifications";
constexpr const char* k_interface = "org.freedesktop.Notifications";

// How long one notification may take, from reaching the bus to the server's
// answer; then it is given up (reported as not shown when it never reached
// the server, logged when it did).
constexpr std::chrono::milliseconds k_answer_timeout{5000};

std::string escape_markup(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// One notification on its way: owned by the GDBus call in flight, ended
// (answered and deleted) exactly once, by the callback of the step that
// completes or fails. The deadline cancels the step in flight.
class pending_notification {
public:
    pending_notification(const std::string& identifier, const std::string& app_name, std::string title,
                         std::string body, notify_reply reply)
        : m_identifier(identifier),
          m_app_name(app_name),
          m_title(std::move(title)),
          m_body(std::move(body)),
          m_reply(std::move(reply)),
          m_cancel(gobject_ptr<GCancellable>::adopt(g_cancellable_new())) {
        m_deadline = g_timeout_add(static_cast<guint>(k_answer_timeout.count()), on_deadline, this);
    }

    void start() { g_bus_get(G_BUS_TYPE_SESSION, m_cancel.get(), on_bus, this); }

private:
    ~pending_notification() {
        if (m_deadline) g_source_remove(m_deadline);
    }

    void finish(noresult outcome) {
        auto reply = std::move(m_reply);
        const bool answered = m_answered;
        delete this;
        if (!answered) reply(std::move(outcome));
    }

    // The notification is with the server: the caller has its answer.
    void answer() {
        if (m_answered) return;
        m_answered = true;
        auto reply = std::move(m_reply);
        reply(noresult{});
    }

    // A failed step: the deadline's cancellation reads as the timeout.
    void fail(const gerror_ptr& err) {
        const std::string why = m_timed_out ? "the notification server did not answer within " +
                                                  std::to_string(k_answer_timeout.count()) + " ms"
                                            : err.message();
        if (m_answered) std::cerr << "[notification] not shown: " << why << '\n';
        finish(make_error("notification", why));
    }

    void call(const char* method, GVariant* parameters, const GVariantType* reply_type, GAsyncReadyCallback done) {
        g_dbus_connection_call(m_bus.get(), k_service, k_object, k_interface, method, parameters, reply_type,
                               G_DBUS_CALL_FLAGS_NONE, -1, m_cancel.get(), done, this);
    }

    static gboolean on_deadline(gpointer data) {
        auto* self = static_cast<pending_notification*>(data);
        self->m_deadline = 0;
        self->m_timed_out = true;
        g_cancellable_cancel(self->m_cancel.get());
        return G_SOURCE_REMOVE;
    }

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<pending_notification*>(data);
        gerror_ptr err;
        self->m_bus = gobject_ptr<GDBusConnection>::adopt(g_bus_get_finish(result, err.out()));
        if (!self->m_bus) return self->fail(err);
        self->call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), on_capabilities);
    }

    // Bodies never carry markup from outside: a server that reads markup in
    // bodies gets them escaped.
    static void on_capabilities(GObject* bus, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<pending_notification*>(data);
        gerror_ptr err;
        GVariant* caps = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, err.out());
        if (!caps) return self->fail(err);
        bool markup = false;
        GVariantIter* names = nullptr;
        g_variant_get(caps, "(as)", &names);
        const gchar* name = nullptr;
        while (g_variant_iter_next(names, "&s", &name)) markup = markup || g_strcmp0(name, "body-markup") == 0;
        g_variant_iter_free(names);
        g_variant_unref(caps);
        self->notify(markup ? escape_markup(self->m_body) : self->m_body);
    }

    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
    // expire_timeout): the application's display name as the sender, its
    // identifier naming its icon and its desktop entry, so the server shows
    // the notification as the program's.
    void notify(const std::string& body) {
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(m_identifier.c_str()));
        call("Notify",
             g_variant_new("(susssasa{sv}i)", m_app_name.c_str(), 0u, m_identifier.c_str(), m_title.c_str(),
                           body.c_str(), nullptr, &hints, -1),
             G_VARIANT_TYPE("(u)"), on_notified);
        answer();
    }

    static void on_notified(GObject* bus, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<pending_notification*>(data);
        gerror_ptr err;
        GVariant* id = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, err.out());
        if (!id) return self->fail(err);
        g_variant_unref(id);
        self->finish(noresult{});
    }

    std::string m_identifier;
    std::string m_app_name;
    std::string m_title;
    std::string m_body;
    notify_reply m_reply;
    gobject_ptr<GCancellable> m_cancel;
    gobject_ptr<GDBusConnection> m_bus;
    guint m_deadline = 0;
    bool m_timed_out = false;
    bool m_answered = false;
};

class gtk_notifier final : public shell::notifier {
public:
    gtk_notifier(std::string identifier, std::string app_name)
        : m_identifier(std::move(identifier)), m_app_name(std::move(app_name)) {}

protected:
    void notify_impl(std::string title, std::string body, notify_reply reply) override {
        (new pending_notification(m_identifier, m_app_name, std::move(title), std::move(body), std::move(reply)))
            ->start();
    }

private:
    std::string m_identifier;
    std::string m_app_name;
};

} // namespace

std::unique_ptr<shell::notifier> make_notifier(const std::string& identifier, const std::string& display_name) {
    // A shell without a display name is known by its identifier.
    return std::make_unique<gtk_notifier>(identifier, display_name.empty() ? identifier : display_name);
}

} // namespace shell::gtk
