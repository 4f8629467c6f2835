/*
 * Puts the platform interface on top of GTK 3 and WebKitGTK: start-up, the main loop and its task
 * queue, window and tray creation, and lookups of monitors, cursor, theme, folders and system
 * details. init_impl has to come first, as it opens the display, builds the one web context and
 * creates the services; windows and trays are refused before it. Work enters the loop as
 * heap-allocated tasks owned by GLib, and quit_impl stores the exit code that run_impl returns.
 * m_views ties live views to their windows and lets a new window join an existing web process.
 * Monitor and cursor coordinates from GDK are scaled to physical pixels before they leave here.
 */
#include "shell/platform/gtk/gtk_backend.hpp"

#include "shell/ground/bridge_wire.hpp"
#include "shell/platform/gtk/automation.hpp"
#include "shell/platform/gtk/byte_channel.hpp"
#include "shell/platform/gtk/quirks.hpp"
#include "shell/platform/module_folder.hpp"

#include <sys/utsname.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace shell::gtk {

namespace {

// Where the web process extension (web_extension/) lies, from the folder of
// the executable: the same in the build tree as under an install prefix.
#ifndef ZORVU_WEB_EXTENSION_DIR
#define ZORVU_WEB_EXTENSION_DIR "../lib/zorvu/web-extensions"
#endif
constexpr std::string_view k_web_extension_dir = ZORVU_WEB_EXTENSION_DIR;

// The running executable, as the system names it.
std::string running_program() {
    // The error_code overload keeps a failed read from throwing; callers get an empty string
    // instead and must check for it.
    std::error_code ec;
    std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return {};
    // Once an update has replaced the file, the link names it "... (deleted)":
    // the path to start is still the same.
    constexpr std::string_view k_replaced = " (deleted)";
    // "/opt/app/shell (deleted)" loses its last 10 characters and becomes "/opt/app/shell".
    if (program.ends_with(k_replaced)) program.resize(program.size() - k_replaced.size());
    return program;
}

// A task for the main loop, owned by GLib until it ran (destroy notify).
gboolean run_task(gpointer data) {
    (*static_cast<task*>(data))();
    // Makes each task run once. Removing the source then triggers free_task, which also covers a
    // source destroyed before it ran.
    return G_SOURCE_REMOVE;
}
void free_task(gpointer data) { delete static_cast<task*>(data); }

// GLib returns null for a folder the user has not configured, hence the fallback. The returned
// string belongs to GLib and is copied, not freed.
std::string special_dir(GUserDirectory which, const std::string& fallback) {
    const gchar* dir = g_get_user_special_dir(which);
    return dir && *dir ? dir : fallback;
}

// The "=" is part of the prefix so that VERSION does not match a VERSION_ID line. The first match
// wins; an unreadable file or an absent key gives an empty string.
std::string os_release_value(const char* key) {
    std::ifstream in("/etc/os-release");
    std::string line;
    const std::string prefix = std::string(key) + "=";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string value = line.substr(prefix.size());
        // For VERSION_ID="24.04" the value is 7 characters long with its quotes, and substr(1, 5)
        // leaves 24.04.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// "en_US.UTF-8" -> "en-US"
std::string bcp47_locale() {
    const gchar* const* names = g_get_language_names();
    std::string name = names && names[0] ? names[0] : "C";
    // Cuts the encoding and the modifier: "de_DE@euro" becomes "de_DE", then "de-DE" below.
    // Without either mark find_first_of gives npos and the whole name stays.
    name = name.substr(0, name.find_first_of(".@"));
    if (name == "C" || name == "POSIX" || name.empty()) return "en-US";
    for (auto& c : name)
        if (c == '_') c = '-';
    return name;
}

} // namespace

gtk_platform::gtk_platform() = default;

// The map holds plain pointers, so clearing it destroys no window. The bus object is unregistered
// here while m_bus still holds the connection it was registered on.
gtk_platform::~gtk_platform() {
    m_views.clear();
    release_instance();
}

noresult gtk_platform::init_impl(const platform_settings& settings) {
    // Stored before anything else because views_draw_without_gl reads the automation flag from it.
    m_settings = settings;
    if (views_draw_without_gl()) {
        skip_the_dmabuf_renderer();
        skip_the_render_node_probe();
        skip_gdk_gl();
    }
    // On X11 whatever the session prefers (the tray icon and the window
    // placement need it): on a Wayland session through XWayland. Set before
    // GTK opens its display, so that every start, from a launcher, an
    // autostart entry or a link, runs the same way.
    gdk_set_allowed_backends("x11");
    name_the_program(settings.identifier);
    // Nothing of the program's command line is handed to GTK.
    if (!gtk_init_check(nullptr, nullptr)) return make_error("display", "cannot open the display");
    name_the_windows_class(settings.identifier);
    // Opens the way for create_window_impl and create_tray_impl. A failed display leaves it false,
    // and no step after this one returns an error.
    m_initialised = true;

    let_the_network_process_return_freed_memory();
    // The data manager can be given to a context only at construction, so it is made first. The
    // context keeps its own reference after this one is dropped.
    auto data = gobject_ptr<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", settings.website_data_dir.c_str(),
                                        "base-cache-directory", settings.website_cache_dir.c_str(), nullptr));
    m_context = gobject_ptr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
    // This model does without WebKit's resource caching in exchange for lower memory use.
    webkit_web_context_set_cache_model(m_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The platform is passed as a plain pointer without a destroy notify, so it must outlive the
    // requests this context delivers.
    webkit_web_context_register_uri_scheme(m_context.get(), settings.scheme.c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
    // Secure keeps the app's pages from being treated as insecure content; CORS-enabled lets
    // cross-origin requests to the scheme go through the usual CORS checks.
    webkit_security_manager_register_uri_scheme_as_secure(security, settings.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, settings.scheme.c_str());
    use_web_extension();
#ifdef ZORVU_TEST_BUILD
    if (settings.automation) allow_automation(*this);
#endif

    // The service accessors in the header dereference these pointers unchecked, so they may be
    // called only after init has succeeded.
    m_dialogs = make_dialogs();
    m_clipboard = make_clipboard();
    m_notifier = make_notifier(settings.identifier, settings.display_name);
    m_opener = make_opener();
    m_secrets = make_secrets(settings.identifier);
    return {};
}

void gtk_platform::use_web_extension() {
    // Without it the binary routes go over the app scheme (the bridge script
    // finds no entry point); a folder that others could change is not used.
    const std::string program = running_program();
    if (program.empty()) return;
    auto folder = trusted_module_folder(program, k_web_extension_dir);
    if (!folder) {
        // An absent extension is an ordinary setup and passes silently; any other refusal is
        // logged. Neither makes init fail.
        if (folder.err().code != "missing")
            std::fprintf(stderr, "shell: the web process extension is not used: %s\n", folder.err().message.c_str());
        return;
    }
    // Must be set before the first web process starts, since extensions are loaded at its launch.
    // At this point in init no view exists yet.
    webkit_web_context_set_web_extensions_directory(m_context.get(), folder->c_str());
}

int gtk_platform::run_impl(task on_ready) {
    // A quit that came before the loop ends the run here, and on_ready is never called.
    if (m_exit_code) return *m_exit_code;
    // Only queued here, so it runs inside gtk_main with m_running already true. A quit from within
    // on_ready therefore has a loop to leave.
    post(std::move(on_ready));
    m_running = true;
    gtk_main();
    m_running = false;
    return m_exit_code.value_or(0);
}

void gtk_platform::quit_impl(int code) {
    // The first code wins: quit with 3 and then with 0 still returns 3. The code is never cleared,
    // so a later run returns at once.
    if (m_exit_code) return;
    m_exit_code = code;
    if (m_running) gtk_main_quit();
}

void gtk_platform::post_impl(task fn) {
    // Default priority puts posted tasks ahead of GTK's redraws, which run at idle priorities; the
    // usual idle priority could leave them waiting behind drawing.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new task(std::move(fn)), free_task);
}

void gtk_platform::post_after_impl(std::chrono::milliseconds delay, task fn) {
    // A negative delay becomes 0, and one above 4294967295 ms is held at that limit. Unclamped,
    // 4294967296 would wrap to 0 in the cast and fire at once.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), run_task, new task(std::move(fn)), free_task);
}

// Neither pointer is owned. An entry has to be removed before its view goes away, or any_view
// could hand out a dangling pointer.
void gtk_platform::add_view(WebKitWebView* view, gtk_window* window) { m_views[view] = window; }
void gtk_platform::remove_view(WebKitWebView* view) { m_views.erase(view); }
// Takes the lowest key in pointer order, not the oldest view. Null means there is no view to share
// a process with, as for the first window.
WebKitWebView* gtk_platform::any_view() const { return m_views.empty() ? nullptr : m_views.begin()->first; }

result<std::unique_ptr<native_window>> gtk_platform::create_window_impl(const native_window_options& options,
                                                                        window_host& host) {
    if (!m_initialised) return make_error("window", "the platform is not initialised");
    // Every window shares the first window's web process.
    auto window = std::make_unique<gtk_window>(*this, options, host, any_view());
    return std::unique_ptr<native_window>(std::move(window));
}

std::vector<monitor> gtk_platform::monitors_impl() const {
    std::vector<monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        const int scale = gdk_monitor_get_scale_factor(m);
        GdkRectangle geometry, work;
        gdk_monitor_get_geometry(m, &geometry);
        gdk_monitor_get_workarea(m, &work);
        // GDK reports application pixels. At scale 2 a monitor at x 1920 sized 1920 x 1080 becomes
        // x 3840, 3840 x 2160.
        auto physical = [scale](const GdkRectangle& r) {
            return physical_rect{r.x * scale, r.y * scale, static_cast<std::uint32_t>(r.width * scale),
                                 static_cast<std::uint32_t>(r.height * scale)};
        };
        monitor out_m;
        // The model may be null, which must not be assigned to a std::string; the name then stays
        // empty.
        if (const char* model = gdk_monitor_get_model(m)) out_m.name = model;
        out_m.area = physical(geometry);
        out_m.work_area = physical(work);
        out_m.scale_factor = scale;
        out_m.primary = gdk_monitor_is_primary(m);
        out.push_back(std::move(out_m));
    }
    return out;
}

result<physical_position> gtk_platform::cursor_position_impl() const {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return make_error("cursor", "no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The scale belongs to the monitor under the pointer: (700, 400) at scale 2 gives (1400, 800).
    // Without a monitor the position is passed on unscaled.
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return physical_position{x * scale, y * scale};
}

shell::theme gtk_platform::theme_impl() const {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return theme::light;
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    const gstring_ptr theme_name(name);
    const std::string text = theme_name.str();
    // The size checks keep the subtraction from wrapping on short names. "Adwaita-dark" has 12
    // characters, so the comparison starts at 7 and matches.
    const bool dark = prefer_dark || (text.size() >= 5 && text.compare(text.size() - 5, 5, "-dark") == 0) ||
                      (text.size() >= 5 && text.compare(text.size() - 5, 5, ":dark") == 0);
    return dark ? theme::dark : theme::light;
}

result<std::unique_ptr<native_tray>> gtk_platform::create_tray_impl(const native_tray_options& options,
                                                                    tray_host& host) {
    if (!m_initialised) return make_error("tray", "the platform is not initialised");
    return make_tray(options, host);
}

user_folders gtk_platform::folders_impl() const {
    const std::string home = g_get_home_dir();
    user_folders f;
    f.home = home;
    f.download = special_dir(G_USER_DIRECTORY_DOWNLOAD, home);
    f.desktop = special_dir(G_USER_DIRECTORY_DESKTOP, home + "/Desktop");
    f.document = special_dir(G_USER_DIRECTORY_DOCUMENTS, home);
    f.picture = special_dir(G_USER_DIRECTORY_PICTURES, home);
    f.temp = g_get_tmp_dir();
    f.config_home = g_get_user_config_dir();
    f.data_home = g_get_user_data_dir();
    f.cache_home = g_get_user_cache_dir();
    for (const gchar* const* dir = g_get_system_data_dirs(); dir && *dir; ++dir) f.data_dirs.emplace_back(*dir);
    return f;
}

os_info gtk_platform::os_impl() const {
    os_info o;
    o.platform = "linux";
    o.family = "unix";
    struct utsname u {};
    o.arch = uname(&u) == 0 ? u.machine : "unknown";
    o.version = os_release_value("VERSION_ID");
    // Distributions without a VERSION_ID, such as rolling releases, report the kernel release
    // instead.
    if (o.version.empty()) o.version = uname(&u) == 0 ? u.release : "Unknown";
    o.exe_extension = "";
    o.eol = "\n";
    o.hostname = g_get_host_name();
    o.locale = bcp47_locale();
    return o;
}

std::vector<std::string> gtk_platform::command_line_impl() const {
    // The kernel ends each argument with a NUL, so splitting on it keeps empty arguments and those
    // with spaces or newlines: "shell", "", "--x" come back as three entries.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
}

std::vector<std::string> gtk_platform::launch_command_impl() const {
    std::string program = running_program();
    if (program.empty()) return {};
    // The program chooses its display backend itself (init_impl).
    return {program};
}

std::string gtk_platform::bridge_transport_impl() const {
    // Captured when the bridge is set up, so that a page cannot swap it.
    return "((handler) => (text) => handler.postMessage(text))(window.webkit.messageHandlers." +
           std::string(ipc::k_handler_name) + ")";
}

std::string gtk_platform::byte_transport_impl() const { return byte_channel::entry_expression(); }

gobject_ptr<GdkPixbuf> pixbuf_from(const rgba_image& image) {
    // Widening to size_t comes before the multiplication: in 32 bits 32768 x 32768 x 4 would wrap
    // to 0 and let a too small buffer through. Surplus bytes are accepted.
    if (image.width == 0 || image.height == 0 || image.pixels.size() < std::size_t{image.width} * image.height * 4)
        return {};
    // g_bytes_new copies the pixels, so the image may go afterwards. The pixbuf holds its own
    // reference to the bytes, and the unref below drops only the local one.
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    auto pixbuf = gobject_ptr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                  static_cast<int>(image.height), static_cast<int>(image.width * 4)));
    g_bytes_unref(bytes);
    return pixbuf;
}

} // namespace shell::gtk

namespace shell {

// The platform is returned uninitialised; init must succeed before windows, trays or services are
// used.
std::unique_ptr<platform> make_platform() { return std::make_unique<gtk::gtk_platform>(); }

} // namespace shell
