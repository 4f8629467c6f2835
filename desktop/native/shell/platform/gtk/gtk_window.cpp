/*
 * Runs one top-level window holding a single web view, and links both to a window_host. The
 * constructor builds the content manager, settings, view and window, connects the signals,
 * registers the view with the platform and only then shows and loads. Calls from the program go
 * down through the _impl methods, which check for a destroyed window first; events from GTK and
 * WebKit come up through the static on_ handlers, which check m_host. Destruction can start on
 * either side, and m_destroyed and m_host together make sure that it is reported at most once.
 * Sizes and positions cross the boundary in physical pixels, except where a logical_size is taken.
 */
#include "shell/platform/gtk/gtk_backend.hpp"

#include "shell/ground/bridge_wire.hpp"
#include "shell/platform/gtk/quirks.hpp"

#include <cmath>

namespace shell::gtk {

namespace {

// Turns a length in GTK's logical pixels into physical ones, rounded to nearest: 800 at scale 2
// gives 1600. Negative results become 0, as the conversion to unsigned would otherwise turn them
// into huge sizes.
std::uint32_t scaled(int v, double s) { return static_cast<std::uint32_t>(std::max(0L, std::lround(v * s))); }

// A window's view, in the web process of `related` when there is one. In a
// test build that allows automation, a view an automation session controls
// (a related view inherits that from the first one).
GtkWidget* new_web_view(gtk_platform& owner, WebKitWebView* related, WebKitUserContentManager* content,
                        WebKitSettings* settings) {
    // The web context is not named here: a related view takes it from the view it is related to.
    // All of these are passed at construction, since the related view, context and content manager
    // cannot be changed later.
    if (related)
        return GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                                       "settings", settings, nullptr));
#ifdef ZORVU_TEST_BUILD
    const gboolean automated = owner.automation() ? TRUE : FALSE;
    return GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", owner.context(), "user-content-manager",
                                   content, "settings", settings, "is-controlled-by-automation", automated, nullptr));
#else
    return GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", owner.context(), "user-content-manager",
                                   content, "settings", settings, nullptr));
#endif
}

// A view's own content manager (one script-message handler with reply per
// view), our scripts in the top frame at document start.
gobject_ptr<WebKitUserContentManager> new_content_manager(const std::vector<std::string>& user_scripts) {
    auto content = gobject_ptr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    for (const auto& source : user_scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        // The manager holds its own reference to the script, so ours is given back at once.
        webkit_user_script_unref(script);
    }
    const std::string handler(ipc::k_handler_name);
    // Pages reach the program under this name. The signal detail in connect_signals must be built
    // from the same constant, or messages would arrive with no handler to answer them.
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), handler.c_str(), nullptr);
    return content;
}

gobject_ptr<WebKitSettings> new_view_settings(gtk_platform& owner) {
    auto settings = gobject_ptr<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    // The inspector, and the console output below, are on only under automation.
    webkit_settings_set_enable_developer_extras(settings.get(), owner.automation());
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), owner.automation());
    webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
    disable_link_preconnect(settings.get());
    // Our pages are forms and lists: drawn without GL they look the same and
    // each view saves its compositing surfaces and GL context (tens of
    // megabytes a page where GL is rendered in software, as under Xvfb).
    // A view under automation keeps GL: the driver's screenshots need it.
    if (owner.views_draw_without_gl())
        webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Nothing navigates back: no page is kept for that.
    webkit_settings_set_enable_page_cache(settings.get(), FALSE);
    return settings;
}

// Runs before the window is first shown, which matters for the settings that the window manager
// reads when the window is mapped, such as focus and starting position.
void apply_window_options(GtkWindow* w, const native_window_options& options) {
    gtk_window_set_title(w, options.title.c_str());
    gtk_window_set_default_size(w, static_cast<int>(options.inner_size.width),
                                static_cast<int>(options.inner_size.height));
    gtk_window_set_decorated(w, options.decorations);
    gtk_window_set_deletable(w, options.closable);
    gtk_window_set_skip_taskbar_hint(w, options.skip_taskbar);
    // One option governs both the taskbar and the workspace switcher.
    gtk_window_set_skip_pager_hint(w, options.skip_taskbar);
    gtk_window_set_keep_above(w, options.always_on_top);
    gtk_window_set_focus_on_map(w, options.focus);
    apply_size_hints(w, options.resizable, options.inner_size, options.min_size, options.max_size);
    if (options.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    // Comes after the centring, so that an explicit position is the later request when both are
    // given.
    if (options.position)
        gtk_window_move(w, static_cast<int>(options.position->x), static_cast<int>(options.position->y));
    if (options.icon) {
        // If the picture cannot be turned into a pixbuf, the window keeps its default icon.
        if (auto icon = pixbuf_from(*options.icon)) gtk_window_set_icon(w, icon.get());
    }
}

// A transparent window: what the page leaves clear shows what lies behind.
void show_through(GtkWindow* w, WebKitWebView* view) {
    // The visual has to be chosen before the window is realized, so this must run before the first
    // show. A screen without an alpha visual keeps the default one, and clear areas then do not
    // show what is behind.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(w))))
        gtk_widget_set_visual(GTK_WIDGET(w), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(w), TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    // The view paints a background of its own, opaque by default, which would hide the transparent
    // window beneath.
    webkit_web_view_set_background_color(view, &clear);
}

} // namespace

// The order counts: the content manager has to exist before the view that takes it, and the
// signals and the registration with the owner must be in place before the load starts, or the
// first navigation decision and page messages would go unheard. The owner and the host are
// borrowed and not freed here.
gtk_window::gtk_window(gtk_platform& owner, const native_window_options& options, window_host& host,
                       WebKitWebView* related)
    : m_owner(&owner), m_host(&host), m_options(options), m_size(options.inner_size) {
    m_content = new_content_manager(options.user_scripts);
    const auto settings = new_view_settings(owner);
    GtkWidget* view = new_web_view(owner, related, m_content.get(), settings.get());
    m_view = gobject_ptr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(view));

    // The window. Toplevels belong to GTK; this keeps a reference of its own.
    m_window = gobject_ptr<GtkWindow>::share(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    GtkWindow* w = m_window.get();
    apply_window_options(w, options);
    if (options.transparent) show_through(w, m_view.get());
    gtk_container_add(GTK_CONTAINER(w), view);
    gtk_widget_show(view);

    connect_signals();
    owner.add_view(m_view.get(), this);

    if (options.visible) gtk_widget_show(GTK_WIDGET(w));
    // Without load_now the view stays empty until load_url_impl is called.
    if (options.load_now) webkit_web_view_load_uri(m_view.get(), options.url.c_str());
}

// All handlers get a bare pointer to this object. They are kept in m_signals so that the
// destructor can cut them off in one go.
void gtk_window::connect_signals() {
    GtkWindow* w = m_window.get();
    m_signals.emplace_back(w, "delete-event", G_CALLBACK(on_delete), this);
    m_signals.emplace_back(w, "destroy", G_CALLBACK(on_destroy), this);
    m_signals.emplace_back(w, "focus-in-event", G_CALLBACK(on_focus_in), this);
    m_signals.emplace_back(w, "focus-out-event", G_CALLBACK(on_focus_out), this);
    m_signals.emplace_back(w, "configure-event", G_CALLBACK(on_configure), this);
    m_signals.emplace_back(w, "window-state-event", G_CALLBACK(on_window_state), this);
    m_signals.emplace_back(w, "realize", G_CALLBACK(on_realize), this);
    m_signals.emplace_back(m_view.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
    m_signals.emplace_back(m_view.get(), "create", G_CALLBACK(on_create), this);
    m_signals.emplace_back(m_view.get(), "load-changed", G_CALLBACK(on_load_changed), this);
    m_signals.emplace_back(m_view.get(), "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    const std::string handler(ipc::k_handler_name);
    // The detail after "::" limits the signal to messages sent to our own handler name.
    m_signals.emplace_back(m_content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                           G_CALLBACK(on_script_message), this);
    m_signals.emplace_back(m_view.get(), "user-message-received", G_CALLBACK(on_user_message), this);
}

// Signals are cut before the widget is destroyed, so on_destroy does not run and the host hears
// nothing when the owner deletes the window itself. When the window was destroyed earlier,
// on_destroy has already removed the view, and remove_view is called for it a second time here.
gtk_window::~gtk_window() {
    m_owner->remove_view(m_view.get());
    m_signals.clear();
    m_host = nullptr;
    if (!m_destroyed && m_window) {
        m_destroyed = true;
        gtk_widget_destroy(GTK_WIDGET(m_window.get()));
    }
}

// After destruction m_window still points to a valid object, thanks to the extra reference, but
// the widget behind it is dead. Methods that return a result start with this check and give the
// caller an error instead of acting on it.
noresult gtk_window::alive() const {
    if (m_destroyed) return make_error("window", "window " + m_options.label + " was destroyed");
    return {};
}

// GTK 3 reports whole factors only, 1 or 2 for example; the double is for the arithmetic. The
// value can change when the window moves to another monitor, so it is asked for each time and not
// stored.
double gtk_window::scale() const { return gtk_widget_get_scale_factor(GTK_WIDGET(m_window.get())); }

noresult gtk_window::show_impl() {
    if (auto r = alive(); !r) return r;
    gtk_widget_show(GTK_WIDGET(m_window.get()));
    return {};
}

noresult gtk_window::hide_impl() {
    if (auto r = alive(); !r) return r;
    gtk_widget_hide(GTK_WIDGET(m_window.get()));
    return {};
}

noresult gtk_window::set_focus_impl() {
    if (auto r = alive(); !r) return r;
    // The time of the event being handled (a tray click), so that the window
    // manager lets the focus move.
    gtk_window_present_with_time(m_window.get(), gtk_get_current_event_time());
    return {};
}

result<bool> gtk_window::is_visible_impl() const {
    if (auto r = alive(); !r) return r.err();
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(m_window.get())));
}

result<bool> gtk_window::is_focused_impl() const {
    if (auto r = alive(); !r) return r.err();
    return static_cast<bool>(gtk_window_has_toplevel_focus(m_window.get()));
}

result<bool> gtk_window::is_maximized_impl() const {
    if (auto r = alive(); !r) return r.err();
    return static_cast<bool>(gtk_window_is_maximized(m_window.get()));
}

result<bool> gtk_window::is_minimized_impl() const {
    if (auto r = alive(); !r) return r.err();
    // GTK 3 has no getter for this or for full screen, so both read the state last stored by
    // on_window_state. They lag behind a request until the window manager has confirmed it.
    return (m_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

result<bool> gtk_window::is_fullscreen_impl() const {
    if (auto r = alive(); !r) return r.err();
    return (m_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

noresult gtk_window::toggle_maximize_impl() {
    if (auto r = alive(); !r) return r;
    // The window manager carries this out later, so is_maximized_impl may still give the old
    // answer right after the call.
    if (gtk_window_is_maximized(m_window.get())) gtk_window_unmaximize(m_window.get());
    else gtk_window_maximize(m_window.get());
    return {};
}

noresult gtk_window::set_title_impl(std::string_view title) {
    if (auto r = alive(); !r) return r;
    gtk_window_set_title(m_window.get(), std::string(title).c_str());
    return {};
}

result<std::string> gtk_window::title_impl() const {
    if (auto r = alive(); !r) return r.err();
    const gchar* t = gtk_window_get_title(m_window.get());
    // GTK gives null for a window without a title; a std::string must not be built from that.
    return std::string(t ? t : "");
}

noresult gtk_window::set_size_impl(logical_size size) {
    if (auto r = alive(); !r) return r;
    m_size = size;
    // The hints are renewed with the new size before the resize, because the old ones could hold
    // the window to its former size. The fixed limits still come from the creation options.
    apply_size_hints(m_window.get(), m_options.resizable, size, m_options.min_size, m_options.max_size);
    // Sizes round to the nearest whole pixel: 799.5 becomes 800.
    gtk_window_resize(m_window.get(), static_cast<int>(std::lround(size.width)),
                      static_cast<int>(std::lround(size.height)));
    return {};
}

result<physical_size> gtk_window::inner_size_impl() const {
    if (auto r = alive(); !r) return r.err();
    int w = 0, h = 0;
    gtk_window_get_size(m_window.get(), &w, &h);
    // GTK answers in logical pixels without the window manager's frame: 800 by 600 at scale 2 is
    // reported as 1600 by 1200.
    return physical_size{scaled(w, scale()), scaled(h, scale())};
}

result<physical_size> gtk_window::outer_size_impl() const {
    if (auto r = alive(); !r) return r.err();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window.get()));
    // A window not yet realized or currently hidden has no frame to measure, so the inner size
    // stands in for the outer one.
    if (!gdk || !gtk_widget_get_visible(GTK_WIDGET(m_window.get()))) return inner_size_impl();
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return physical_size{scaled(frame.width, scale()), scaled(frame.height, scale())};
}

result<physical_position> gtk_window::inner_position_impl() const {
    if (auto r = alive(); !r) return r.err();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window.get()));
    int x = 0, y = 0;
    // The origin is that of the content, below any title bar drawn by the window manager. Before
    // realization there is no GDK window to ask, and the position GTK holds for the window is
    // used.
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    else gtk_window_get_position(m_window.get(), &x, &y);
    return physical_position{static_cast<std::int32_t>(x * scale()), static_cast<std::int32_t>(y * scale())};
}

result<physical_position> gtk_window::outer_position_impl() const {
    if (auto r = alive(); !r) return r.err();
    int x = 0, y = 0;
    // Unlike the inner position, this one takes in the window manager's frame, so the two differ
    // by the width of the border and the height of the title bar.
    gtk_window_get_position(m_window.get(), &x, &y);
    return physical_position{static_cast<std::int32_t>(x * scale()), static_cast<std::int32_t>(y * scale())};
}

noresult gtk_window::set_position_impl(physical_position where) {
    if (auto r = alive(); !r) return r;
    const double s = scale();
    // GTK moves in logical pixels, so physical positions are divided and the fraction is dropped.
    // At scale 2 an x of 201 becomes 100 and reads back as 200: odd positions do not survive the
    // round trip.
    gtk_window_move(m_window.get(), static_cast<int>(where.x / s), static_cast<int>(where.y / s));
    return {};
}

result<double> gtk_window::scale_factor_impl() const {
    if (auto r = alive(); !r) return r.err();
    return scale();
}

noresult gtk_window::load_url_impl(std::string_view url) {
    if (auto r = alive(); !r) return r;
    webkit_web_view_load_uri(m_view.get(), std::string(url).c_str());
    return {};
}

// Sends the script off without waiting. No callback is given, so its result and any exception are
// dropped, and a destroyed window ignores the call without an error.
void gtk_window::evaluate_script_impl(std::string script) {
    if (m_destroyed) return;
    webkit_web_view_evaluate_javascript(m_view.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// Calling this again does nothing, as on_destroy sets m_destroyed during the first call. The host
// may delete this object in the course of it, so no member may be used after the widget is
// destroyed.
void gtk_window::destroy_impl() {
    if (m_destroyed) return;
    gtk_widget_destroy(GTK_WIDGET(m_window.get())); // reports through on_destroy
}

gboolean gtk_window::on_delete(GtkWidget*, GdkEvent*, gpointer self_) {
    auto* self = static_cast<gtk_window*>(self_);
    // With no host left to object, the close goes ahead.
    if (!self->m_host) return FALSE;
    // TRUE keeps the window.
    return self->m_host->on_close_requested() ? FALSE : TRUE;
}

void gtk_window::on_destroy(GtkWidget*, gpointer self_) {
    auto* self = static_cast<gtk_window*>(self_);
    // GTK can emit "destroy" more than once for a widget; both fields are set after the first
    // time, and later ones stop here.
    if (self->m_destroyed && !self->m_host) return;
    self->m_destroyed = true;
    self->m_owner->remove_view(self->m_view.get());
    // The host may delete this object: nothing is touched after the call.
    if (window_host* host = std::exchange(self->m_host, nullptr))
        host->on_window_event({window_event_kind::destroyed, {}, {}, 1.0});
}

gboolean gtk_window::on_focus_in(GtkWidget*, GdkEvent*, gpointer self_) {
    auto* self = static_cast<gtk_window*>(self_);
    // Position and size stay empty for focus events. FALSE lets GTK go on with its own focus
    // handling, which the page needs to receive keys.
    if (self->m_host) self->m_host->on_window_event({window_event_kind::focused, {}, {}, self->scale()});
    return FALSE;
}

gboolean gtk_window::on_focus_out(GtkWidget*, GdkEvent*, gpointer self_) {
    auto* self = static_cast<gtk_window*>(self_);
    if (self->m_host) self->m_host->on_window_event({window_event_kind::blurred, {}, {}, self->scale()});
    return FALSE;
}

// GTK sends one event for moves and resizes alike. A move is reported only if the position differs
// from the last one, while a resize is reported every time, even if the size is the same, so the
// host must put up with repeats.
gboolean gtk_window::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self_) {
    auto* self = static_cast<gtk_window*>(self_);
    if (!self->m_host) return FALSE;
    const double s = self->scale();
    // Event coordinates are logical: an x of 100 at scale 2 is reported as 200.
    const physical_position p{static_cast<std::int32_t>(event->x * s), static_cast<std::int32_t>(event->y * s)};
    if (p != self->m_last_position) {
        self->m_last_position = p;
        self->m_host->on_window_event({window_event_kind::moved, p, {}, s});
    }
    // Asked again because the host may have destroyed the window while handling the move, which
    // clears m_host.
    if (self->m_host)
        self->m_host->on_window_event(
            {window_event_kind::resized, p, physical_size{scaled(event->width, s), scaled(event->height, s)}, s});
    return FALSE;
}

gboolean gtk_window::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self_) {
    // Keeps the whole set of state bits, not just the changed ones, for the minimized and
    // full-screen queries.
    static_cast<gtk_window*>(self_)->m_state = event->new_window_state;
    return FALSE;
}

// The functions belong to the GDK window, which exists only from this signal on, so they cannot be
// set in the constructor.
void gtk_window::on_realize(GtkWidget* widget, gpointer self_) {
    auto* self = static_cast<gtk_window*>(self_);
    // What the window manager offers: without maximize / minimize where the
    // window has them switched off.
    int removed = 0;
    // Maximizing is a change of size, so a window that cannot be resized loses it too, whatever
    // its own option says.
    if (!self->m_options.maximizable || !self->m_options.resizable) removed |= GDK_FUNC_MAXIMIZE;
    if (!self->m_options.minimizable) removed |= GDK_FUNC_MINIMIZE;
    if (!self->m_options.closable) removed |= GDK_FUNC_CLOSE;
    if (!self->m_options.resizable) removed |= GDK_FUNC_RESIZE;
    // Together with GDK_FUNC_ALL the other bits name what to take away, not what to allow. A
    // window that is only barred from resizing passes ALL, MAXIMIZE and RESIZE, and keeps moving,
    // minimizing and closing.
    if (removed)
        gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(GDK_FUNC_ALL | removed));
}

// Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's
// default, as for the policy on responses. Requests for a new window are dropped without asking
// the host.
gboolean gtk_window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self_) {
    auto* self = static_cast<gtk_window*>(self_);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Refusal is the default: with no host or no address the page stays where it is, and
        // otherwise the host decides on each address.
        if (!self->m_host || !uri || !self->m_host->allow_navigation(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

GtkWidget* gtk_window::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr; // no page opens windows of its own
}

void gtk_window::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_) {
    auto* self = static_cast<gtk_window*>(self_);
    if (!self->m_host) return;
    // Of the load stages only this one is passed on. From here the view's address is that of the
    // page really being shown, with redirects already followed.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const gchar* uri = webkit_web_view_get_uri(view);
    self->m_host->on_page_committed(uri ? uri : "");
}

// Goes back to the address the window was created with, not to one given later through
// load_url_impl. Whatever the page held in memory is lost.
void gtk_window::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self_) {
    auto* self = static_cast<gtk_window*>(self_);
    if (self->m_destroyed) return;
    // A window without its page is of no use: load the page again.
    webkit_web_view_load_uri(view, self->m_options.url.c_str());
}

// Passes a page's message to the host together with a callback for the answer, which may be called
// after this handler has returned. TRUE tells WebKit that the reply is being taken care of, so the
// page's promise stays pending until then.
gboolean gtk_window::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer self_) {
    auto* self = static_cast<gtk_window*>(self_);
    if (!self->m_host) return FALSE;
    page_message message;
    // Only strings are carried over. Any other value still reaches the host, with the body left as
    // page_message starts it.
    if (jsc_value_is_string(value)) {
        gstring_ptr text(jsc_value_to_string(value));
        message.body = text.str();
    }
    // The address comes from the view and not from the message, so a page cannot name another one
    // as its own.
    const gchar* uri = webkit_web_view_get_uri(self->m_view.get());
    message.page_url = uri ? uri : "";
    // The value is only lent for the duration of this handler. The context is held on its own
    // because the answer has to be made into a JavaScript string in it later.
    auto context = gobject_ptr<JSCContext>::share(jsc_value_get_context(value));
    // WebKit drops its reference when the handler returns. The extra one is handed to the
    // shared_ptr, which releases it with the last copy of the callback, whether or not an answer
    // was given.
    webkit_script_message_reply_ref(reply);
    std::shared_ptr<WebKitScriptMessageReply> held(reply, webkit_script_message_reply_unref);
    self->m_host->on_page_message(std::move(message), [held, context](std::string answer) {
        auto js = gobject_ptr<JSCValue>::adopt(jsc_value_new_string(context.get(), answer.c_str()));
        webkit_script_message_reply_return_value(held.get(), js.get());
    });
    return TRUE;
}

gboolean gtk_window::on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self_) {
    auto* self = static_cast<gtk_window*>(self_);
    if (self->m_destroyed) return FALSE;
    // The platform answers these for all its views and finds out from the view which window is
    // meant. FALSE reports the message as not handled.
    return self->m_owner->answer_user_message(view, message) ? TRUE : FALSE;
}

} // namespace shell::gtk
