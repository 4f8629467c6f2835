/*
 * Implements file choosers, message boxes, clipboard access and the opening of URLs, files and
 * folders on top of GTK and GIO. Choosers, message boxes and clipboard reads return at once and
 * answer later from a GTK callback, so their replies live on the heap until that callback has run.
 * Clipboard writes and the opener work synchronously and return their result directly. File
 * choosers share one path: filters and a starting folder are set first, then run_chooser shows the
 * dialog and hands the response to a lambda that turns it into the reply.
 */
#include "shell/platform/gtk/gtk_backend.hpp"

#include "shell/platform/gtk/quirks.hpp"

#include <cctype>

namespace shell::gtk {

// Builds a glob that matches an extension in either case, since GTK patterns are case-sensitive.
// "Png" becomes "*.[pP][nN][gG]", and "tar.gz" becomes "*.[tT][aA][rR].[gG][zZ]". An empty
// extension gives "*.", which matches only names that end in a dot.
std::string extension_pattern(std::string_view ext) {
    std::string out = "*.";
    for (char c : ext) {
        // The character functions of <cctype> are undefined for negative values, which a plain
        // char holds for bytes above 127 where char is signed.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // Inside brackets a glob character stands for itself: "*" becomes "[*]" and matches
            // one literal asterisk.
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Filters are added in the order given. With an empty list the chooser has no filter and shows
// every file.
void add_filters(GtkFileChooser* chooser, const std::vector<file_filter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
    }
}

// Whether the chooser got a folder to start in.
bool set_default_path(GtkFileChooser* chooser, const std::optional<std::string>& path, bool save) {
    if (!path || path->empty()) return false;
    // An existing folder is taken whole, also when saving, so no file name is proposed then.
    if (g_file_test(path->c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path->c_str());
        return true;
    }
    gstring_ptr dir(g_path_get_dirname(path->c_str()));
    gstring_ptr base(g_path_get_basename(path->c_str()));
    // For "/data/out/report.txt" the folder is "/data/out" and the name "report.txt". The file
    // itself need not exist, only its folder.
    const bool in_folder = g_file_test(dir.get(), G_FILE_TEST_IS_DIR);
    if (in_folder) gtk_file_chooser_set_current_folder(chooser, dir.get());
    // The name is proposed even when its folder is missing; the return value speaks of the folder
    // alone.
    if (save) gtk_file_chooser_set_current_name(chooser, base.get());
    return in_folder;
}

// Runs a native file chooser without blocking the loop; `done` gets the
// response and the chooser, once. Then the chooser, and the dialog it
// shows, are let go of: on an idle, once GTK is done with the event that
// brought the response (Enter in the dialog's location bar, say), not while
// it still hands that event on.
template <class Done>
void run_chooser(GtkFileChooserNative* native, Done done) {
    struct state {
        Done done;
        gobject_ptr<GtkFileChooserNative> chooser;
    };
    // The state owns both the callback and the chooser. Nothing else keeps the chooser alive while
    // it is on screen, so the state must last until the response has been dealt with.
    auto* s = new state{std::move(done), gobject_ptr<GtkFileChooserNative>::adopt(native)};
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         // Disconnecting first is what limits `done` to one call, even if calling
                         // it leads to another response. The handler is found by its data pointer,
                         // which is unique to this run.
                         g_signal_handlers_disconnect_by_data(dialog, data);
                         auto* s = static_cast<state*>(data);
                         s->done(response, GTK_FILE_CHOOSER(dialog));
                         g_idle_add(
                             [](gpointer p) {
                                 delete static_cast<state*>(p);
                                 // The idle source must run once only: a second run would delete
                                 // the state again.
                                 return G_SOURCE_REMOVE;
                             },
                             s);
                     }),
                     s);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

class gtk_dialogs final : public shell::dialogs {
protected:
    void open_impl(open_dialog_options o, open_dialog_reply reply) override {
        auto* native = gtk_file_chooser_native_new(
            o.title ? o.title->c_str() : nullptr, nullptr,
            o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        // Applies to folders as well as files, as both modes share this path.
        gtk_file_chooser_set_select_multiple(chooser, o.multiple);
        add_filters(chooser, o.filters);
        if (!set_default_path(chooser, o.default_path, false)) start_in_the_home_folder(chooser);
        // The title is used while the dialog is being made and the other options before it is
        // shown, so the reply is all the lambda has to keep.
        run_chooser(native, [reply = std::move(reply)](gint response, GtkFileChooser* c) mutable {
            if (!reply) return;
            auto answer = std::move(reply);
            // Cancelling or closing the dialog is not an error: the caller gets an empty optional,
            // as opposed to a list of paths.
            if (response != GTK_RESPONSE_ACCEPT) return answer(std::optional<std::vector<std::string>>{});
            std::vector<std::string> picks;
            // The caller owns both the list and the strings in it. Each string is freed once
            // copied, then the list cells go on their own.
            GSList* files = gtk_file_chooser_get_filenames(c);
            for (GSList* f = files; f; f = f->next) {
                picks.emplace_back(static_cast<char*>(f->data));
                g_free(f->data);
            }
            g_slist_free(files);
            answer(std::optional<std::vector<std::string>>(std::move(picks)));
        });
    }

    void save_impl(save_dialog_options o, save_dialog_reply reply) override {
        auto* native = gtk_file_chooser_native_new(o.title ? o.title->c_str() : nullptr, nullptr,
                                                   GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        add_filters(chooser, o.filters);
        set_default_path(chooser, o.default_path, true);
        run_chooser(native, [reply = std::move(reply)](gint response, GtkFileChooser* c) mutable {
            if (!reply) return;
            auto answer = std::move(reply);
            if (response != GTK_RESPONSE_ACCEPT) return answer(std::optional<std::string>{});
            gstring_ptr name(gtk_file_chooser_get_filename(c));
            // A choice without a local path, such as some remote locations, has no file name and
            // is answered like a cancel.
            if (!name) return answer(std::optional<std::string>{});
            answer(std::optional<std::string>(name.str()));
        });
    }

    void message_impl(message_dialog_options o, message_dialog_reply reply) override {
        const GtkMessageType type = o.kind == message_kind::error     ? GTK_MESSAGE_ERROR
                                    : o.kind == message_kind::warning ? GTK_MESSAGE_WARNING
                                                                      : GTK_MESSAGE_INFO;
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", o.message.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), o.ok_label ? o.ok_label->c_str() : "OK", GTK_RESPONSE_OK);
        if (o.title) gtk_window_set_title(GTK_WINDOW(dialog), o.title->c_str());
        // Above the popover, which stays on top of everything else.
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        // The signal connection owns this copy: its destroy notifier deletes it when the handler
        // goes, also when the dialog is destroyed without a response.
        auto* held = new message_dialog_reply(std::move(reply));
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                auto* r = static_cast<message_dialog_reply*>(data);
                // The response code is ignored, so closing the window counts the same as pressing
                // the button. The exchange empties the held reply before calling it, which keeps a
                // second response from answering twice.
                if (*r) std::exchange(*r, nullptr)(noresult{});
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            held, [](gpointer data, GClosure*) { delete static_cast<message_dialog_reply*>(data); }, G_CONNECT_DEFAULT);
        gtk_widget_show(dialog);
    }
};

class gtk_clipboard final : public shell::clipboard {
protected:
    void read_text_impl(text_reply reply) override {
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // GTK calls back once, with or without text, and the callback takes the heap copy of the
        // reply back into a unique_ptr, so it is freed on both paths.
        gtk_clipboard_request_text(
            cb,
            [](GtkClipboard*, const gchar* text, gpointer data) {
                std::unique_ptr<text_reply> r(static_cast<text_reply*>(data));
                if (!text) return (*r)(make_error("clipboard", std::string(k_clipboard_no_text)));
                (*r)(std::string(text));
            },
            new text_reply(std::move(reply)));
    }
    noresult write_text_impl(std::string_view text) override {
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // The length is passed because a string_view need not end in a null byte.
        gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
        // Asks the clipboard manager, where one runs, to keep the text after this program exits.
        gtk_clipboard_store(cb);
        return {};
    }
};

class gtk_opener final : public shell::opener {
protected:
    noresult open_url_impl(std::string_view url) override { return launch(std::string(url)); }
    noresult open_path_impl(std::string_view path) override {
        gerror_ptr err;
        // The path has to be absolute; GLib refuses to make a URI of a relative one, and that
        // becomes the "opener" error. The conversion also escapes characters such as spaces and
        // "#".
        gstring_ptr uri(g_filename_to_uri(std::string(path).c_str(), nullptr, err.out()));
        if (!uri) return make_error("opener", err.message());
        return launch(uri.str());
    }
    noresult reveal_impl(std::string_view path) override {
        // Opens the containing folder without selecting the file: "/data/out/a.pdf" opens
        // "/data/out".
        gstring_ptr dir(g_path_get_dirname(std::string(path).c_str()));
        return open_path_impl(dir.get());
    }

private:
    // Success means that a handler for the URI was launched, not that it managed to show anything.
    static noresult launch(const std::string& uri) {
        gerror_ptr err;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, err.out()))
            return make_error("opener", err.message());
        return {};
    }
};

} // namespace

std::unique_ptr<shell::dialogs> make_dialogs() { return std::make_unique<gtk_dialogs>(); }
std::unique_ptr<shell::clipboard> make_clipboard() { return std::make_unique<gtk_clipboard>(); }
std::unique_ptr<shell::opener> make_opener() { return std::make_unique<gtk_opener>(); }

} // namespace shell::gtk
