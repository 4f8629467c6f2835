// One running copy per name on the session bus (GDBus), the freedesktop
// way: the copy that holds the name serves org.freedesktop.Application on
// the object path made from the name, and a later start calls Activate
// (without arguments) or Open (with them) there, then ends.
#include "shell/platform/gtk/gtk_backend.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace shell::gtk {

namespace {

constexpr const char* k_interface = "org.freedesktop.Application";
constexpr const char* k_introspection = R"(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate">
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
    <method name="Open">
      <arg type="as" name="uris" direction="in"/>
      <arg type="a{sv}" name="platform_data" direction="in"/>
    </method>
  </interface>
</node>)";

// The bus answers a name request at once; a running copy answers from its
// main loop, which its own start may hold for a moment.
constexpr int k_name_request_timeout_ms = 5000;
constexpr int k_hand_over_timeout_ms = 10000;
// A holder that ends while a start hands over to it leaves the name free:
// the start then claims it again, at most this many times in all.
constexpr int k_claim_attempts = 3;

constexpr guint32 k_do_not_queue = 4;  // RequestName's flag
constexpr guint32 k_primary_owner = 1; // its answers
constexpr guint32 k_already_owner = 4;

// The GVariant a call gave, unreferenced when this goes.
class variant_ptr {
public:
    explicit variant_ptr(GVariant* v = nullptr) : m_v(v) {}
    variant_ptr(const variant_ptr&) = delete;
    variant_ptr& operator=(const variant_ptr&) = delete;
    ~variant_ptr() {
        if (m_v) g_variant_unref(m_v);
    }
    GVariant* get() const { return m_v; }
    explicit operator bool() const { return m_v != nullptr; }

private:
    GVariant* m_v;
};

std::string object_path_of(const std::string& name) {
    std::string path = "/";
    for (char c : name) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

GDBusInterfaceInfo* interface_info() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_introspection, nullptr);
    return node ? g_dbus_node_info_lookup_interface(node, k_interface) : nullptr;
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // GDBus has checked the parameters against the interface.
    std::vector<std::string> arguments;
    if (g_strcmp0(method, "Open") == 0) {
        GVariantIter* uris = nullptr;
        g_variant_get(parameters, "(as@a{sv})", &uris, nullptr);
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) arguments.emplace_back(uri);
        g_variant_iter_free(uris);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const auto& handler = *static_cast<launch_handler*>(data);
    if (handler) handler(std::move(arguments));
}

void free_handler(gpointer data) { delete static_cast<launch_handler*>(data); }

const GDBusInterfaceVTable k_vtable = {on_method_call, nullptr, nullptr, {}};

// Activate, or Open with the arguments (made valid UTF-8, as the bus
// carries only that).
GVariant* hand_over_parameters(const std::vector<std::string>& arguments) {
    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
    if (arguments.empty()) return g_variant_new("(a{sv})", &platform_data);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& arg : arguments) {
        const gstring_ptr valid(g_utf8_make_valid(arg.c_str(), static_cast<gssize>(arg.size())));
        g_variant_builder_add(&uris, "s", valid.get());
    }
    return g_variant_new("(asa{sv})", &uris, &platform_data);
}

bool holder_gone(const GError* err) {
    return g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

} // namespace

result<instance_claim> gtk_platform::claim_instance_impl(const std::string& name,
                                                         const std::vector<std::string>& arguments,
                                                         launch_handler on_launch) {
    if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str()))
        return make_error("instance", "`" + name + "` is not a bus name");
    gerror_ptr err;
    auto bus = gobject_ptr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
    if (!bus) return instance_claim::alone;

    // Served before the name is asked for, so that whoever finds the name
    // finds the object.
    const std::string path = object_path_of(name);
    gerror_ptr registering;
    const guint object =
        g_dbus_connection_register_object(bus.get(), path.c_str(), interface_info(), &k_vtable,
                                          new launch_handler(std::move(on_launch)), free_handler, registering.out());
    if (!object) return make_error("instance", "cannot serve " + path + ": " + registering.message());
    auto unregister = [&] { g_dbus_connection_unregister_object(bus.get(), object); };

    for (int attempt = 1; attempt <= k_claim_attempts; ++attempt) {
        gerror_ptr asked;
        const variant_ptr answer(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name.c_str(), k_do_not_queue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            k_name_request_timeout_ms, nullptr, asked.out()));
        if (!answer) {
            // A bus that gives no names (a sandbox's, say): nothing to claim.
            std::fprintf(stderr, "shell: running without the session bus name %s: %s\n", name.c_str(),
                         asked.message().c_str());
            unregister();
            return instance_claim::alone;
        }
        guint32 outcome = 0;
        g_variant_get(answer.get(), "(u)", &outcome);
        if (outcome == k_primary_owner || outcome == k_already_owner) {
            m_bus = std::move(bus);
            m_instance_object = object;
            return instance_claim::first;
        }

        gerror_ptr handing;
        const variant_ptr taken(g_dbus_connection_call_sync(
            bus.get(), name.c_str(), path.c_str(), k_interface, arguments.empty() ? "Activate" : "Open",
            hand_over_parameters(arguments), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, k_hand_over_timeout_ms, nullptr,
            handing.out()));
        if (taken) {
            unregister();
            return instance_claim::handed_over;
        }
        if (!holder_gone(handing.get())) {
            unregister();
            return make_error("instance", "another copy of the program runs but did not answer: " + handing.message());
        }
    }
    unregister();
    return make_error("instance", "the session bus name " + name + " changed hands while this start claimed it");
}

void gtk_platform::release_instance() {
    if (m_bus && m_instance_object) g_dbus_connection_unregister_object(m_bus.get(), m_instance_object);
    m_instance_object = 0;
    m_bus.reset();
}

} // namespace shell::gtk
