/*
 * Adapts GTK 3, GDK and WebKitGTK through environment variables, settings objects and window
 * hints, reads a status icon's state, and turns a scheme answer into a WebKit response. The
 * functions share no state; what ties them together is when they run, since a switch or a name has
 * no effect once the library has read it. finish_scheme_request is the last step of a scheme
 * request: the window's host produces the answer, and its callback ends here.
 */
#include "shell/platform/gtk/quirks.hpp"

#include "shell/platform/gtk/gobject_ptr.hpp"

#include <libsoup/soup.h>

namespace shell::gtk {

namespace {

// A path that can name no device: /dev/null is no folder.
constexpr const char* k_no_render_node = "/dev/null/no-render-node";

// Below what the network process holds once it has loaded WebKit (its
// resident size is over 80 MB), so that every check releases memory.
constexpr guint k_network_process_memory_limit_mb = 64;
constexpr gdouble k_network_process_memory_check_s = 10.0;

} // namespace

rect status_icon_rect(GtkStatusIcon* icon, const GdkEventButton* event) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkScreen* screen = nullptr;
    GdkRectangle area{0, 0, 0, 0};
    GtkOrientation orientation;
    const bool known = gtk_status_icon_get_geometry(icon, &screen, &area, &orientation);
    const int size = gtk_status_icon_get_size(icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if ((!known || area.width <= 1 || area.height <= 1) && event) {
        // Both coordinates come from one event, so their difference is the icon's corner on the
        // root window: a click at root x 1210, 10 into the icon, gives 1200.
        area.x = static_cast<int>(event->x_root - event->x);
        area.y = static_cast<int>(event->y_root - event->y);
        area.width = size > 1 ? size : 1;
        area.height = size > 1 ? size : 1;
    }
    // Without a click to fall back on, the area goes out as GTK left it, so it can still be 1 x 1
    // or empty.
    return rect{logical_position{static_cast<double>(area.x), static_cast<double>(area.y)},
                logical_size{static_cast<double>(area.width), static_cast<double>(area.height)}};
}

// The FALSE keeps a variable that is already set, here and in the two functions below. Changing
// the environment is not thread-safe, so these calls belong before other threads start.
void skip_the_dmabuf_renderer() { g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE); }

void skip_the_render_node_probe() { g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", k_no_render_node, FALSE); }

void skip_gdk_gl() { g_setenv("GDK_GL", "disable", FALSE); }

void let_the_network_process_return_freed_memory() {
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, k_network_process_memory_limit_mb);
    webkit_memory_pressure_settings_set_poll_interval(pressure, k_network_process_memory_check_s);
    // Takes no data manager, so it holds for the whole program. The settings object stays ours and
    // is freed next.
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    webkit_memory_pressure_settings_free(pressure);
}

void disable_link_preconnect(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        // Looked up by identifier, so a WebKit that lacks the feature runs through the loop and
        // changes nothing.
        if (g_strcmp0(webkit_feature_get_identifier(feature), "LinkPreconnect") == 0)
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

bool status_icon_embedded(GtkStatusIcon* icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return gtk_status_icon_is_embedded(icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void apply_size_hints(GtkWindow* window, bool user_resizable, logical_size size, std::optional<logical_size> min,
                      std::optional<logical_size> max) {
    GdkGeometry geometry{};
    int mask = 0;
    if (!user_resizable) {
        // Here min and max are ignored and the size is cut to whole pixels: 400.5 x 300 pins the
        // window at 400 x 300. A later resize by the program needs new hints, or the old ones hold
        // it back.
        geometry.min_width = geometry.max_width = static_cast<int>(size.width);
        geometry.min_height = geometry.max_height = static_cast<int>(size.height);
        mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    } else {
        if (min) {
            geometry.min_width = static_cast<int>(min->width);
            geometry.min_height = static_cast<int>(min->height);
            mask |= GDK_HINT_MIN_SIZE;
        }
        if (max) {
            geometry.max_width = static_cast<int>(max->width);
            geometry.max_height = static_cast<int>(max->height);
            mask |= GDK_HINT_MAX_SIZE;
        }
    }
    // With neither limit given the mask is 0, which lifts limits set by an earlier call.
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
}

void name_the_program(const std::string& identifier) {
    // A name the process has been given already (a test's) stands.
    if (!identifier.empty() && !g_get_prgname()) g_set_prgname(identifier.c_str());
}

void name_the_windows_class(const std::string& identifier) {
    if (!identifier.empty()) gdk_set_program_class(identifier.c_str());
}

void finish_scheme_request(WebKitURISchemeRequest* request, scheme_response r) {
    // The body is handed over, not copied: large answers are file bytes.
    auto* body = new std::vector<std::uint8_t>(std::move(r.body));
    const auto size = static_cast<gint64>(body->size());
    // The free function gets the vector itself, not its data pointer, so the bytes live until the
    // last reference to them goes.
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
    auto stream = gobject_ptr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference, so dropping this one does not free the body.
    g_bytes_unref(bytes);
    auto response = gobject_ptr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Comes after the loop and replaces instead of appending: if the host's headers already name a
    // content type, exactly one remains, the one in r.content_type.
    soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void start_in_the_home_folder(GtkFileChooser* chooser) {
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
}

} // namespace shell::gtk
