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
//
//   move.buffer(ArrayBuffer, size, done)
//
// A new zeroed ArrayBuffer of `size` bytes whose memory is already mapped
// in (huge pages where it may be): `done(buffer)`, or `done(text)` when it
// cannot be made. The page fills large buffers (a file to seal) and the
// first touch of fresh memory, page by page, is what costs there.
//
// Large answers and buffers are faulted in and filled on one of GLib's
// worker threads, so that the page's thread (which every window of the
// process shares) never waits for them: only the engine's allocation runs
// on it. Nothing else touches such a buffer meanwhile: the page gets it
// only with the callback.
#include "shell/platform/gtk/byte_channel.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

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
    // done(value): the one-argument callback of move.buffer.
    void answer_value(JSCValue* value) {
        JSCValue* r = jsc_value_function_call(done, JSC_TYPE_VALUE, value, G_TYPE_NONE);
        if (r) g_object_unref(r);
        jsc_context_clear_exception(jsc_value_get_context(done));
    }
    void answer_text(guint status, const std::string& text) {
        JSCValue* value = jsc_value_new_string(jsc_value_get_context(done), text.c_str());
        answer(status, value);
        g_object_unref(value);
    }
};

// Below this many bytes a buffer is made and filled at once; above it, the
// faulting in and the filling go to a worker thread.
constexpr std::size_t k_fill_off_thread_bytes = 1024 * 1024;

// The most `move.buffer` makes: the engine's own limit for an ArrayBuffer
// lies about here, and no file the page handles comes near it.
constexpr double k_most_buffer_bytes = 4294967296.0;

// A new ArrayBuffer of `size` bytes made with `type` in `context`, and its
// memory; null with `failure` set when the engine refused.
JSCValue* new_buffer(JSCContext* context, JSCValue* type, std::size_t size, void*& data, std::string& failure) {
    JSCValue* buffer = jsc_value_constructor_call(type, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
    if (JSCException* e = jsc_context_get_exception(context)) {
        failure = std::string("ipc failed: ") + jsc_exception_get_message(e);
        jsc_context_clear_exception(context);
        if (buffer) g_object_unref(buffer);
        return nullptr;
    }
    gsize length = 0;
    data = buffer && jsc_value_is_array_buffer(buffer) ? jsc_value_array_buffer_get_data(buffer, &length) : nullptr;
    if (!buffer || length != size || (size > 0 && !data)) {
        if (buffer) g_object_unref(buffer);
        failure = "ipc failed: no buffer for the answer";
        return nullptr;
    }
    return buffer;
}

// The buffer the page is given for one made by `new_buffer`: a second
// ArrayBuffer over the same memory. Reaching a buffer's memory through the
// engine's C API pins that buffer for good, and a pinned buffer cannot be
// transferred (to a worker, say); the second one was never reached so, and
// its memory lies in the engine's own cage like any other buffer's. It
// holds the first alive until the engine lets go of it, possibly on another
// thread: the first is then let go of on the page's thread.
JSCValue* page_buffer(JSCContext* context, JSCValue* made, void* data, std::size_t size) {
    if (size == 0) return JSC_VALUE(g_object_ref(made));
    return jsc_value_new_array_buffer(context, data, size,
                                      [](gpointer held) {
                                          g_idle_add_full(
                                              G_PRIORITY_DEFAULT,
                                              [](gpointer value) {
                                                  g_object_unref(value);
                                                  return G_SOURCE_REMOVE;
                                              },
                                              held, nullptr);
                                      },
                                      g_object_ref(made));
}

// Faulting in a new buffer's memory and filling it from a memory file (or
// leaving it zeroed: fd -1), on a worker thread; then `finish` on the
// page's thread with the errno of the fill (0: done).
struct fill_job {
    void* data;
    std::size_t size;
    int fd; // owned; -1: nothing to read
    std::function<void(int)> finish;
    int code = 0;

    ~fill_job() {
        if (fd >= 0) ::close(fd);
    }

    void run() {
        channel::prepare_to_fill(data, size);
        if (fd >= 0) code = channel::read_exactly(fd, data, size);
    }
};

void fill(std::unique_ptr<fill_job> job) {
    if (job->size < k_fill_off_thread_bytes) {
        job->run();
        const int code = job->code;
        auto finish = std::exchange(job->finish, nullptr);
        job.reset();
        return finish(code);
    }
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            // The job may be freed on the worker thread: what holds the
            // page's values leaves it here, on the page's thread.
            auto* j = static_cast<fill_job*>(g_task_get_task_data(G_TASK(result)));
            const int code = j->code;
            auto finish = std::exchange(j->finish, nullptr);
            finish(code);
        },
        nullptr);
    g_task_set_task_data(task, job.release(), [](gpointer p) { delete static_cast<fill_job*>(p); });
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        static_cast<fill_job*>(data)->run();
        g_task_return_boolean(t, TRUE);
    });
    g_object_unref(task);
}

// Answers the call with the answer's bytes, read from its memory file (which
// this takes) into a new ArrayBuffer of the page's engine (so that it lives
// in the engine's own heap).
void answer_with_file(std::unique_ptr<pending_call> call, guint status, int fd) {
    const auto size = channel::file_size(fd);
    if (!size) {
        ::close(fd);
        return call->answer_text(0, "ipc failed: the answer is not a memory file");
    }
    void* data = nullptr;
    std::string failure;
    JSCValue* buffer = new_buffer(jsc_value_get_context(call->done), call->buffer_type,
                                  static_cast<std::size_t>(*size), data, failure);
    if (!buffer) {
        ::close(fd);
        return call->answer_text(0, failure);
    }
    auto job = std::make_unique<fill_job>();
    job->data = data;
    job->size = static_cast<std::size_t>(*size);
    job->fd = fd;
    // The call (which holds the callback) and the buffer stay alive, and the
    // buffer unseen by the page, until the fill is done.
    job->finish = [call = std::shared_ptr<pending_call>(std::move(call)), buffer, data, size = job->size,
                   status](int code) {
        if (code) {
            call->answer_text(0, std::string("ipc failed: ") + std::strerror(code));
        } else {
            JSCValue* given = page_buffer(jsc_value_get_context(call->done), buffer, data, size);
            call->answer(status, given);
            g_object_unref(given);
        }
        g_object_unref(buffer);
    };
    fill(std::move(job));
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
    if (handle < 0) {
        g_object_unref(reply);
        JSCValue* empty = jsc_value_constructor_call(call->buffer_type, G_TYPE_DOUBLE, 0.0, G_TYPE_NONE);
        jsc_context_clear_exception(jsc_value_get_context(call->done));
        if (!empty) return call->answer_text(0, "ipc failed: no buffer for the answer");
        call->answer(status, empty);
        g_object_unref(empty);
        return;
    }
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    const int fd = fds ? g_unix_fd_list_get(fds, handle, nullptr) : -1; // a duplicate of ours
    g_object_unref(reply);
    if (fd < 0) return call->answer_text(0, "ipc failed: the answer's bytes are missing");
    answer_with_file(std::move(call), status, fd);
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

// move.buffer(ArrayBuffer, size, done): see the top of this file.
void on_buffer(GPtrArray* args, gpointer) {
    if (args->len != 3) return fail_call("buffer: three arguments");
    auto* type = static_cast<JSCValue*>(args->pdata[0]);
    auto* size = static_cast<JSCValue*>(args->pdata[1]);
    auto* done = static_cast<JSCValue*>(args->pdata[2]);
    if (!jsc_value_is_constructor(type) || !jsc_value_is_function(done))
        return fail_call("buffer: a buffer constructor and a callback");
    const double bytes = jsc_value_is_number(size) ? jsc_value_to_double(size) : -1;
    if (!(bytes >= 0 && bytes <= k_most_buffer_bytes) || std::floor(bytes) != bytes)
        return fail_call("buffer: the size is a whole number of bytes, at most 4 GiB");
    auto call = std::make_shared<pending_call>(type, done);
    void* data = nullptr;
    std::string failure;
    JSCValue* buffer = new_buffer(jsc_value_get_context(done), type, static_cast<std::size_t>(bytes), data, failure);
    if (!buffer) {
        JSCValue* text = jsc_value_new_string(jsc_value_get_context(done), failure.c_str());
        call->answer_value(text);
        g_object_unref(text);
        return;
    }
    auto job = std::make_unique<fill_job>();
    job->data = data;
    job->size = static_cast<std::size_t>(bytes);
    job->fd = -1;
    job->finish = [call, buffer, data, size = job->size](int) {
        JSCValue* given = page_buffer(jsc_value_get_context(call->done), buffer, data, size);
        call->answer_value(given);
        g_object_unref(given);
        g_object_unref(buffer);
    };
    fill(std::move(job));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* move = jsc_value_new_function_variadic(context, "move", G_CALLBACK(on_move),
                                                     GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr,
                                                     G_TYPE_NONE);
    JSCValue* buffer = jsc_value_new_function_variadic(context, "buffer", G_CALLBACK(on_buffer), nullptr, nullptr,
                                                       G_TYPE_NONE);
    jsc_value_object_define_property_data(move, "buffer", JSC_VALUE_PROPERTY_CONFIGURABLE, buffer);
    g_object_unref(buffer);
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
