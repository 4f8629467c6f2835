/*
 * Shows a notification-area icon with an optional popup menu and passes what the user does with
 * them to a tray_host. The constructor builds the icon and menu and connects the signals; from
 * then on the static handlers run from the GTK main loop and get the object back through their
 * user data. Button events are reported to the host first and may then open the menu, while a
 * chosen menu entry reaches the host by its identifier. The host is borrowed, so it must outlive
 * the tray.
 */
#include "shell/platform/gtk/gtk_backend.hpp"

#include "shell/platform/gtk/quirks.hpp"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS // GtkStatusIcon: the only X11 tray icon with clicks and a rectangle

    namespace shell::gtk {

    namespace {

    class gtk_tray final : public native_tray {
    public:
        // Everything is set up from the options once; no method here changes the icon or the menu
        // afterwards.
        gtk_tray(const native_tray_options& options, tray_host& host)
            : m_host(&host), m_left_menu(options.show_menu_on_left_click) {
            m_pixbuf = pixbuf_from(options.icon);
            // Without a usable picture the tray still gets an icon object, only an empty one, so
            // the rest of the class can count on m_icon.
            m_icon = gobject_ptr<GtkStatusIcon>::adopt(m_pixbuf ? gtk_status_icon_new_from_pixbuf(m_pixbuf.get())
                                                                : gtk_status_icon_new());
            // Left unnamed: the icon is in the notification area as soon as it
            // is made, and naming it then takes it out and docks a new window,
            // which GDK greets with a critical (a map it never froze for). Its
            // class, by which the area sorts, is the program's.
            gtk_status_icon_set_has_tooltip(m_icon.get(), options.tooltip.has_value());
            if (options.tooltip) gtk_status_icon_set_tooltip_text(m_icon.get(), options.tooltip->c_str());
            if (options.title) gtk_status_icon_set_title(m_icon.get(), options.title->c_str());

            // With no entries m_menu stays null, and on_press then has nothing to pop up.
            if (!options.menu.empty()) {
                m_menu = gobject_ptr<GtkMenu>::adopt(GTK_MENU(gtk_menu_new()));
                for (const auto& entry : options.menu) {
                    GtkWidget* item = entry.type == menu_entry_options::kind::separator
                                          ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_label(entry.label.c_str());
                    // Only real items can be chosen. An entry of another kind that is not a
                    // separator shows its label but has no handler.
                    if (entry.type == menu_entry_options::kind::item) {
                        gtk_widget_set_sensitive(item, entry.enabled);
                        // The item holds its own copy of the identifier, freed along with it,
                        // because the options may be gone by the time the user picks the entry.
                        g_object_set_data_full(G_OBJECT(item), "shell-item-id", g_strdup(entry.id.c_str()), g_free);
                        m_signals.emplace_back(item, "activate", G_CALLBACK(on_activate), this);
                    }
                    gtk_menu_shell_append(GTK_MENU_SHELL(m_menu.get()), item);
                    gtk_widget_show(item);
                }
            }
            m_signals.emplace_back(m_icon.get(), "button-press-event", G_CALLBACK(on_press), this);
            m_signals.emplace_back(m_icon.get(), "button-release-event", G_CALLBACK(on_release), this);
            gtk_status_icon_set_visible(m_icon.get(), TRUE);
        }

        // Handlers are disconnected first, so that hiding the icon and destroying the menu cannot
        // call back into an object that is half gone.
        ~gtk_tray() override {
            m_signals.clear();
            if (m_icon) gtk_status_icon_set_visible(m_icon.get(), FALSE);
            if (m_menu) gtk_widget_destroy(GTK_WIDGET(m_menu.get()));
        }

    protected:
        bool is_embedded_impl() const override { return status_icon_embedded(m_icon.get()); }
        std::optional<rect> geometry_impl() const override {
            // An icon that no notification area has taken in has no place on screen, so there is
            // no rectangle to give.
            if (!status_icon_embedded(m_icon.get())) return std::nullopt;
            return status_icon_rect(m_icon.get(), nullptr);
        }

    private:
        static mouse_button button_of(guint b) {
            // X11 numbers the buttons 1 left, 2 middle, 3 right. Any other number, such as 8 for a
            // side button, is reported as left.
            return b == 3 ? mouse_button::right : b == 2 ? mouse_button::middle : mouse_button::left;
        }

        void report(const GdkEventButton* e, tray_event_kind kind, button_state state) {
            tray_event event;
            event.kind = kind;
            event.button = button_of(e->button);
            event.state = state;
            // Root coordinates are relative to the whole screen, not to the icon; the fraction is
            // cut off.
            event.pointer =
                physical_position{static_cast<std::int32_t>(e->x_root), static_cast<std::int32_t>(e->y_root)};
            event.rect = status_icon_rect(m_icon.get(), e);
            m_host->on_tray_event(event);
        }

        static gboolean on_press(GtkStatusIcon*, GdkEventButton* e, gpointer self_) {
            auto* self = static_cast<gtk_tray*>(self_);
            // GDK sends this event in addition to the plain presses. A double click therefore
            // reaches the host as click down, click up, click down, double_click down, click up.
            // Returning here keeps the menu from being popped up again for the same press.
            if (e->type == GDK_2BUTTON_PRESS || e->type == GDK_3BUTTON_PRESS) {
                self->report(e, tray_event_kind::double_click, button_state::down);
                return TRUE;
            }
            self->report(e, tray_event_kind::click, button_state::down);
            // The right button opens the menu regardless of options, the left one only if asked
            // for at creation. The host has had its click event either way.
            const bool menu_button = e->button == 3 || (e->button == 1 && self->m_left_menu);
            if (menu_button && self->m_menu)
                gtk_menu_popup_at_pointer(self->m_menu.get(), reinterpret_cast<const GdkEvent*>(e));
            // TRUE ends the handling of the event here, so the icon's own reactions to a click do
            // not run as well.
            return TRUE;
        }

        static gboolean on_release(GtkStatusIcon*, GdkEventButton* e, gpointer self_) {
            static_cast<gtk_tray*>(self_)->report(e, tray_event_kind::click, button_state::up);
            return TRUE;
        }

        static void on_activate(GtkMenuItem* item, gpointer self_) {
            const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "shell-item-id"));
            if (id) static_cast<gtk_tray*>(self_)->m_host->on_menu_event(id);
        }

        tray_host* m_host;
        bool m_left_menu;
        gobject_ptr<GdkPixbuf> m_pixbuf;
        gobject_ptr<GtkStatusIcon> m_icon;
        gobject_ptr<GtkMenu> m_menu;
        // Each connection carries a bare pointer to this object, so none may outlast it.
        std::vector<signal_connection> m_signals;
    };

    } // namespace

    result<std::unique_ptr<native_tray>> make_tray(const native_tray_options& options, tray_host& host) {
        return std::unique_ptr<native_tray>(std::make_unique<gtk_tray>(options, host));
    }

} // namespace shell::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
