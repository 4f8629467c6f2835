#include "shell/platform/gtk/automation.hpp"

#ifdef ZORVU_TEST_BUILD

#include "shell/platform/gtk/gtk_backend.hpp"

namespace shell::gtk {

namespace {

void on_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

// The browsing context a session asks for (a new session always asks for
// one): a bare view in a window that is never shown, in the program's web
// process. It belongs to no shell window, so it gets no bridge and no app
// page; the session moves from it to the program's own windows.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* platform = static_cast<gtk_platform*>(self);
    WebKitWebView* related = platform->any_view();
    // A view related to one of the program's inherits its automation control.
    GtkWidget* view = related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, nullptr))
                              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", platform->context(),
                                                        "is-controlled-by-automation", TRUE, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "automation");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    g_signal_connect(view, "close", G_CALLBACK(on_close), window);
    return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* platform = static_cast<gtk_platform*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, platform->identifier().c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), platform);
}

} // namespace

void allow_automation(gtk_platform& platform) {
    webkit_web_context_set_automation_allowed(platform.context(), TRUE);
    g_signal_connect(platform.context(), "automation-started", G_CALLBACK(on_automation_started), &platform);
}

} // namespace shell::gtk

#endif
