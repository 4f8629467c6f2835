// A web process extension for the byte channel's GUI test only: it sends the
// program messages of the byte channel's name that the program's own
// extension never would (any key, any method, a body of any kind, messages
// of another shape), so that the test sees the program decide on each.
//
//   window.__byte_message(shape, method, path, key, body, done)
//
// shapes: "request" (as the program's extension sends it, but with the
// body in a memory file of its size; body null or a Uint8Array), "wrong-type"
// (other parameters), "no-fd" (a body index with no descriptor),
// "short-pipe" (a pipe that ends before the size the message declares),
// "no-size" (a body without a declared size), "other-size" (a memory file of
// another size than declared), "no-sink" (no sink), "sink-file" (a sink that
// is a file, not a pipe), "huge" (a memory file claiming more than the
// program takes). Every other shape has a sink. done(status, text, length):
// the reply's status and text and the length the sink gave (-1: none;
// status 0: the message failed).
#include "shell/ground/answer_sink.hpp"
#include "shell/platform/gtk/byte_channel.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <string>

namespace {

namespace channel = shell::gtk::byte_channel;

WebKitWebExtension* g_extension = nullptr;

// A sealed memory file holding a copy of `size` bytes at `data`, or -1.
int memory_file_of(const void* data, std::size_t size) {
    const int fd = ::memfd_create("bytes-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// The message's callback and the read end of its sink (or -1).
struct pending_reply {
    JSCValue* done;
    int sink;
};

// The length at the start of what the sink holds once the program replied
// (it writes an answer there before), or -1 when it holds none.
double sink_length(int sink) {
    if (sink < 0) return -1;
    unsigned char head[shell::k_sink_length_bytes];
    const ssize_t n = ::read(sink, head, sizeof head);
    return n == static_cast<ssize_t>(sizeof head) ? static_cast<double>(shell::get_sink_length(head)) : -1;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<pending_reply*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    guint32 status = 0;
    std::string text = error ? error->message : "";
    double length = -1;
    if (error) g_error_free(error);
    if (reply) {
        GVariant* params = webkit_user_message_get_parameters(reply);
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(channel::k_reply_type))) {
            const gchar* t = nullptr;
            gint32 handle = -1;
            g_variant_get(params, "(u&sh)", &status, &t, &handle);
            text = handle >= 0 ? "a descriptor in the reply" : t;
            length = sink_length(pending->sink);
        } else {
            text = "unreadable reply";
        }
        g_object_unref(reply);
    }
    if (pending->sink >= 0) ::close(pending->sink);
    JSCValue* r = jsc_value_function_call(pending->done, G_TYPE_UINT, status, G_TYPE_STRING, text.c_str(),
                                          G_TYPE_DOUBLE, length, G_TYPE_NONE);
    if (r) g_object_unref(r);
    g_object_unref(pending->done);
    delete pending;
}

std::string text_of(JSCValue* v) {
    gchar* s = jsc_value_to_string(v);
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

void on_send(GPtrArray* args, gpointer page_id) {
    JSCContext* context = jsc_context_get_current();
    if (args->len != 6) return jsc_context_throw(context, "six arguments");
    auto arg = [&](guint i) { return static_cast<JSCValue*>(args->pdata[i]); };
    const std::string shape = text_of(arg(0)), method = text_of(arg(1)), path = text_of(arg(2)), key = text_of(arg(3));
    JSCValue* body = arg(4);
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id));
    if (!page) return jsc_context_throw(context, "no page");

    GVariant* params = nullptr;
    int fd = -1;
    int sink = -1;      // the end the program writes
    int sink_read = -1; // the end read here
    gint64 size = -1;
    if (shape == "wrong-type") {
        params = g_variant_new("(ss)", method.c_str(), path.c_str());
    } else {
        if ((shape == "request" || shape == "no-size" || shape == "other-size") && jsc_value_is_typed_array(body)) {
            const gsize length = jsc_value_typed_array_get_size(body);
            fd = memory_file_of(jsc_value_typed_array_get_data(body, nullptr), length);
            size = shape == "no-size"      ? -1
                   : shape == "other-size" ? static_cast<gint64>(length) + 1
                                           : static_cast<gint64>(length);
        } else if (shape == "short-pipe") {
            int ends[2];
            if (::pipe(ends) == 0) {
                const char x = 'x';
                (void)!::write(ends[1], &x, 1);
                ::close(ends[1]);
                fd = ends[0];
                size = 5;
            }
        } else if (shape == "huge") {
            fd = ::memfd_create("huge", MFD_CLOEXEC);
            size = static_cast<gint64>(shell::gtk::byte_channel::k_most_bytes) + 1;
            if (fd >= 0 && ::ftruncate(fd, size) != 0) return jsc_context_throw(context, "ftruncate");
        }
        if (shape == "sink-file") {
            sink = ::memfd_create("sink-file", MFD_CLOEXEC);
        } else if (shape != "no-sink") {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return jsc_context_throw(context, "pipe");
            // Read once the program replied: what it wrote is there, or nothing comes.
            ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
            sink_read = ends[0];
            sink = ends[1];
        }
        GUnixFDList* list = g_unix_fd_list_new();
        const gint32 handle = fd >= 0 ? g_unix_fd_list_append(list, fd, nullptr) : shape == "no-fd" ? 0 : -1;
        const gint32 sink_handle = sink >= 0 ? g_unix_fd_list_append(list, sink, nullptr) : -1;
        for (int f : {fd, sink})
            if (f >= 0) ::close(f);
        params = g_variant_new(channel::k_request_type, method.c_str(), path.c_str(), key.c_str(), handle, sink_handle,
                               size);
        if (g_unix_fd_list_get_length(list) > 0) {
            WebKitUserMessage* message = webkit_user_message_new_with_fd_list(channel::k_message, params, list);
            g_object_unref(list);
            webkit_web_page_send_message_to_view(page, message, nullptr, on_reply,
                                                 new pending_reply{JSC_VALUE(g_object_ref(arg(5))), sink_read});
            return;
        }
        g_object_unref(list);
    }
    WebKitUserMessage* message = webkit_user_message_new(channel::k_message, params);
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply,
                                         new pending_reply{JSC_VALUE(g_object_ref(arg(5))), sink_read});
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* send = jsc_value_new_function_variadic(
        context, "send", G_CALLBACK(on_send), GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr, G_TYPE_NONE);
    JSCValue* global = jsc_context_get_global_object(context);
    jsc_value_object_set_property(global, "__byte_message", send);
    g_object_unref(global);
    g_object_unref(send);
    g_object_unref(context);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_extension = extension;
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
