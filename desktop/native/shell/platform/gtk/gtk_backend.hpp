#pragma once

// The GTK 3 + WebKitGTK 4.1 backend (X11). Private to platform/gtk.
#include "shell/platform/gtk/gobject_ptr.hpp"
#include "shell/platform/platform.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell::gtk {

class gtk_platform;

// One GtkWindow holding one WebKitWebView.
class gtk_window final : public native_window {
public:
    gtk_window(gtk_platform& owner, const native_window_options& options, window_host& host, WebKitWebView* related);
    ~gtk_window() override;

    WebKitWebView* view() const { return m_view.get(); }
    window_host* host() const { return m_host; }

protected:
    noresult show_impl() override;
    noresult hide_impl() override;
    noresult set_focus_impl() override;
    result<bool> is_visible_impl() const override;
    result<bool> is_focused_impl() const override;
    result<bool> is_maximized_impl() const override;
    result<bool> is_minimized_impl() const override;
    result<bool> is_fullscreen_impl() const override;
    noresult toggle_maximize_impl() override;
    noresult set_title_impl(std::string_view title) override;
    result<std::string> title_impl() const override;
    noresult set_size_impl(logical_size size) override;
    result<physical_size> inner_size_impl() const override;
    result<physical_size> outer_size_impl() const override;
    result<physical_position> inner_position_impl() const override;
    result<physical_position> outer_position_impl() const override;
    noresult set_position_impl(physical_position where) override;
    result<double> scale_factor_impl() const override;
    noresult load_url_impl(std::string_view url) override;
    void evaluate_script_impl(std::string script) override;
    void destroy_impl() override;

private:
    void connect_signals();
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static void on_realize(GtkWidget*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self);
    noresult alive() const;
    double scale() const;

    gtk_platform* m_owner;
    window_host* m_host;
    native_window_options m_options;
    logical_size m_size;
    GdkWindowState m_state = static_cast<GdkWindowState>(0);
    physical_position m_last_position{-1, -1};
    bool m_destroyed = false;
    gobject_ptr<GtkWindow> m_window;
    gobject_ptr<WebKitUserContentManager> m_content;
    gobject_ptr<WebKitWebView> m_view;
    std::vector<signal_connection> m_signals;
};

class gtk_platform final : public platform {
public:
    gtk_platform();
    ~gtk_platform() override;

    WebKitWebContext* context() const { return m_context.get(); }
    bool automation() const { return m_settings.automation; }
    // A view an automation driver controls keeps GL (its screenshots need
    // it); every other view draws without.
    bool views_draw_without_gl() const { return !m_settings.automation; }
    const std::string& identifier() const { return m_settings.identifier; }
    void add_view(WebKitWebView* view, gtk_window* window);
    void remove_view(WebKitWebView* view);
    WebKitWebView* any_view() const;
    // A user message of `view`'s web process: true when it is the byte
    // channel's, which is then answered (byte_channel_host.cpp).
    bool answer_user_message(WebKitWebView* view, WebKitUserMessage* message);

protected:
    noresult init_impl(const platform_settings& settings) override;
    result<instance_claim> claim_instance_impl(const std::string& name, const std::vector<std::string>& arguments,
                                               launch_handler on_launch) override;
    int run_impl(task on_ready) override;
    void quit_impl(int code) override;
    void post_impl(task fn) override;
    void post_after_impl(std::chrono::milliseconds delay, task fn) override;
    instant now_impl() const override { return clock_type::now(); }
    result<std::unique_ptr<native_window>> create_window_impl(const native_window_options& options,
                                                              window_host& host) override;
    std::vector<monitor> monitors_impl() const override;
    result<physical_position> cursor_position_impl() const override;
    shell::theme theme_impl() const override;
    result<std::unique_ptr<native_tray>> create_tray_impl(const native_tray_options& options, tray_host& host) override;
    user_folders folders_impl() const override;
    os_info os_impl() const override;
    std::vector<std::string> command_line_impl() const override;
    std::vector<std::string> launch_command_impl() const override;
    std::string bridge_transport_impl() const override;
    std::string byte_transport_impl() const override;
    shell::dialogs& dialogs_impl() override { return *m_dialogs; }
    shell::clipboard& clipboard_impl() override { return *m_clipboard; }
    shell::notifier& notifier_impl() override { return *m_notifier; }
    shell::opener& opener_impl() override { return *m_opener; }
    shell::secret_store& secrets_impl() override { return *m_secrets; }

private:
    // The host of the window a view is of; null once it is gone.
    window_host* host_of(WebKitWebView* view) const;
    // The app scheme's requests (scheme_host.cpp).
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    void answer_scheme_request(WebKitURISchemeRequest* request, window_host* host,
                               std::optional<std::vector<std::uint8_t>> body);
    void answer_byte_message(WebKitWebView* view, WebKitUserMessage* message);
    void answer_byte_request(WebKitWebView* view, gobject_ptr<WebKitUserMessage> message, scheme_request request);
    // Points the web context at the extension folder beside the program.
    void use_web_extension();
    // Stops serving later starts (gtk_instance.cpp).
    void release_instance();

    platform_settings m_settings;
    bool m_initialised = false;
    bool m_running = false;
    std::optional<int> m_exit_code;
    gobject_ptr<WebKitWebContext> m_context;
    std::map<WebKitWebView*, gtk_window*> m_views;
    std::unique_ptr<shell::dialogs> m_dialogs;
    std::unique_ptr<shell::clipboard> m_clipboard;
    std::unique_ptr<shell::notifier> m_notifier;
    std::unique_ptr<shell::opener> m_opener;
    std::unique_ptr<shell::secret_store> m_secrets;
    // The session bus and the object later starts call, while this process
    // holds its name (gtk_instance.cpp).
    gobject_ptr<GDBusConnection> m_bus;
    guint m_instance_object = 0;
};

// The services behind the seam (gtk_services.cpp).
// A file chooser pattern for an extension that ignores letter case ("jpg"
// also matches "IMG_1.JPG": names keep the case other systems gave them);
// wildcard characters in it are taken literally.
std::string extension_pattern(std::string_view ext);
std::unique_ptr<shell::dialogs> make_dialogs();
std::unique_ptr<shell::clipboard> make_clipboard();
std::unique_ptr<shell::opener> make_opener();
// Notifications on the session bus under the application's display name,
// with its identifier as their icon's name and their desktop entry's
// (gtk_notifier.cpp).
std::unique_ptr<shell::notifier> make_notifier(const std::string& identifier, const std::string& display_name);
// The Secret Service (gtk_secrets.cpp).
std::unique_ptr<shell::secret_store> make_secrets(const std::string& identifier);
// The tray (gtk_tray.cpp).
result<std::unique_ptr<native_tray>> make_tray(const native_tray_options& options, tray_host& host);
// An RGBA image as a pixbuf (copied).
gobject_ptr<GdkPixbuf> pixbuf_from(const rgba_image& image);

} // namespace shell::gtk
