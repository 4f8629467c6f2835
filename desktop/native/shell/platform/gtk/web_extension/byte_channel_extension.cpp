// The web process side of the byte channel (../byte_channel.hpp): a module
// WebKit loads into the views' web process from the program's extension
// folder. When a main frame's window object is made, before any script of
// its document runs, it puts one function there, which the bridge script
// takes and removes. That function moves bytes and nothing else: it sends
// the page's call to the view and hands back what the program answered;
// the program decides everything about the call.
//
//   move(method, path, key, body, ArrayBuffer, done)
//
// `body` is null, an ArrayBuffer or a Uint8Array; `ArrayBuffer` is the
// constructor the answer's bytes are made with (the bridge's own, taken
// before the page could replace it); `done(status, value)` is called once,
// with the answer's bytes as an ArrayBuffer on a 2xx status, otherwise with
// the error text (status 0: the message itself failed).
#include "shell/platform/gtk/byte_channel.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

namespace channel = shell::gtk::byte_channel;

WebKitWebExtension* g_extension = nullptr;

// A call waiting for its reply: what it answers with and to.
struct pending_call {
    JSCValue* buffer_type;
    JSCValue* done;

    pending_call(JSCValue* type, JSCValue* callback)
        : buffer_type(JSC_VALUE(g_object_ref(type))), done(JSC_VALUE(g_object_ref(callback))) {}
    pending_call(const pending_call&) = delete;
    pending_call& operator=(const pending_call&) = delete;
    ~pending_call() {
        g_object_unref(buffer_type);
        g_object_unref(done);
    }

    void answer(guint status, JSCValue* value) {
        JSCValue* r = jsc_value_function_call(done, G_TYPE_UINT, status, JSC_TYPE_VALUE, value, G_TYPE_NONE);
        if (r) g_object_unref(r);
        jsc_context_clear_exception(jsc_value_get_context(done));
    }
    void answer_text(guint status, const std::string& text) {
        JSCValue* value = jsc_value_new_string(jsc_value_get_context(done), text.c_str());
        answer(status, value);
        g_object_unref(value);
    }
};

// The answer's bytes, read from its memory file into a new ArrayBuffer of
// the page's engine (so that it lives in the engine's own heap).
JSCValue* buffer_from(pending_call& call, int fd, std::string& failure) {
    const auto size = channel::file_size(fd);
    if (!size) return failure = "ipc failed: the answer is not a memory file", nullptr;
    JSCContext* context = jsc_value_get_context(call.done);
    JSCValue* buffer = jsc_value_constructor_call(call.buffer_type, G_TYPE_DOUBLE, static_cast<double>(*size),
                                                  G_TYPE_NONE);
    if (JSCException* e = jsc_context_get_exception(context)) {
        failure = std::string("ipc failed: ") + jsc_exception_get_message(e);
        jsc_context_clear_exception(context);
        if (buffer) g_object_unref(buffer);
        return nullptr;
    }
    gsize length = 0;
    void* data = buffer && jsc_value_is_array_buffer(buffer) ? jsc_value_array_buffer_get_data(buffer, &length) : nullptr;
    if (!buffer || length != *size || (*size > 0 && !data)) {
        if (buffer) g_object_unref(buffer);
        return failure = "ipc failed: no buffer for the answer", nullptr;
    }
    channel::prepare_to_fill(data, length);
    if (const int code = channel::read_exactly(fd, data, length)) {
        g_object_unref(buffer);
        return failure = std::string("ipc failed: ") + std::strerror(code), nullptr;
    }
    return buffer;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<pending_call> call(static_cast<pending_call*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (!reply) {
        call->answer_text(0, std::string("ipc failed: ") + (error && error->message ? error->message : "no reply"));
        if (error) g_error_free(error);
        return;
    }
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel::k_reply_type))) {
        g_object_unref(reply);
        return call->answer_text(0, "ipc failed: unreadable reply");
    }
    guint32 status = 0;
    const gchar* text = nullptr;
    gint32 handle = -1;
    g_variant_get(params, "(u&sh)", &status, &text, &handle);
    const std::string error_text = text ? text : "";
    if (status < 200 || status > 299) {
        g_object_unref(reply);
        return call->answer_text(status, error_text);
    }
    JSCValue* bytes = nullptr;
    std::string failure;
    if (handle < 0) {
        bytes = jsc_value_constructor_call(call->buffer_type, G_TYPE_DOUBLE, 0.0, G_TYPE_NONE);
    } else {
        GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
        const int fd = fds ? g_unix_fd_list_get(fds, handle, nullptr) : -1;
        if (fd < 0) failure = "ipc failed: the answer's bytes are missing";
        else {
            bytes = buffer_from(*call, fd, failure);
            ::close(fd);
        }
    }
    g_object_unref(reply);
    if (!bytes) return call->answer_text(0, failure.empty() ? "ipc failed: no buffer for the answer" : failure);
    call->answer(status, bytes);
    g_object_unref(bytes);
}

// The bytes of `body` (null: none), or false when it is not bytes.
bool bytes_of(JSCValue* body, const void*& data, gsize& size) {
    data = nullptr;
    size = 0;
    if (jsc_value_is_null(body) || jsc_value_is_undefined(body)) return true;
    if (jsc_value_is_typed_array(body)) {
        if (jsc_value_typed_array_get_type(body) != JSC_TYPED_ARRAY_UINT8) return false;
        data = jsc_value_typed_array_get_data(body, nullptr);
        size = jsc_value_typed_array_get_size(body);
        return true;
    }
    if (jsc_value_is_array_buffer(body)) {
        data = jsc_value_array_buffer_get_data(body, &size);
        return true;
    }
    return false;
}

void fail_call(const char* why) {
    if (JSCContext* context = jsc_context_get_current()) jsc_context_throw(context, why);
}

// move(method, path, key, body, ArrayBuffer, done): see the top of this file.
void on_move(GPtrArray* args, gpointer page_id) {
    if (args->len != 6) return fail_call("move: six arguments");
    auto* method = static_cast<JSCValue*>(args->pdata[0]);
    auto* path = static_cast<JSCValue*>(args->pdata[1]);
    auto* key = static_cast<JSCValue*>(args->pdata[2]);
    auto* body = static_cast<JSCValue*>(args->pdata[3]);
    auto* buffer_type = static_cast<JSCValue*>(args->pdata[4]);
    auto* done = static_cast<JSCValue*>(args->pdata[5]);
    if (!jsc_value_is_string(method) || !jsc_value_is_string(path) || !jsc_value_is_string(key))
        return fail_call("move: method, path and key are strings");
    if (!jsc_value_is_constructor(buffer_type) || !jsc_value_is_function(done))
        return fail_call("move: a buffer constructor and a callback");
    const void* data = nullptr;
    gsize size = 0;
    if (!bytes_of(body, data, size)) return fail_call("move: the body is not bytes");
    WebKitWebPage* page = g_extension ? webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id)) : nullptr;
    if (!page) return fail_call("move: the page is gone");

    gint32 handle = -1;
    GUnixFDList* fds = nullptr;
    if (size > 0) {
        int fd = channel::memory_file_of(data, size);
        if (fd < 0) return fail_call((std::string("move: ") + std::strerror(-fd)).c_str());
        fds = g_unix_fd_list_new_from_array(&fd, 1); // takes the descriptor
        handle = 0;
    }
    gchar* method_text = jsc_value_to_string(method);
    gchar* path_text = jsc_value_to_string(path);
    gchar* key_text = jsc_value_to_string(key);
    GVariant* params = g_variant_new(channel::k_request_type, method_text, path_text, key_text, handle);
    g_free(method_text);
    g_free(path_text);
    g_free(key_text);
    WebKitUserMessage* message = fds ? webkit_user_message_new_with_fd_list(channel::k_message, params, fds)
                                     : webkit_user_message_new(channel::k_message, params);
    if (fds) g_object_unref(fds);
    // The floating message is the send's to keep.
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, new pending_call(buffer_type, done));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* move = jsc_value_new_function_variadic(context, "move", G_CALLBACK(on_move),
                                                     GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr,
                                                     G_TYPE_NONE);
    JSCValue* global = jsc_context_get_global_object(context);
    // Configurable, so that the bridge script can remove it; not enumerable.
    jsc_value_object_define_property_data(global, channel::k_entry, JSC_VALUE_PROPERTY_CONFIGURABLE, move);
    g_object_unref(global);
    g_object_unref(move);
    g_object_unref(context);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_extension = extension;
    // The page's own world only: the bridge script runs there.
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
