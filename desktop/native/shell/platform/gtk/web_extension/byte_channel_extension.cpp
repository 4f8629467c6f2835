// The web process side of the byte channel (../byte_channel.hpp): a module
// WebKit loads into the views' web process from the program's extension
// folder. When a main frame's window object is made, before any script of
// its document runs, it puts one function there, which the bridge script
// takes and removes. That function moves bytes and nothing else: it sends
// the page's call to the view and hands back what the program answered;
// the program decides everything about the call.
//
//   move(method, path, key, body, ArrayBuffer, done, allocate)
//
// `body` is null, an ArrayBuffer or a Uint8Array; `ArrayBuffer` is the
// constructor the answer's bytes are made with (the bridge's own, taken
// before the page could replace it); `done(status, value)` is called once,
// with the answer's bytes as an ArrayBuffer on a 2xx status, otherwise with
// the error text (status 0: the message itself failed). `allocate` is null,
// or `allocate(size, got)`, which hands `got` a new ArrayBuffer of `size`
// bytes for the answer (or a text, when it has none): the page makes large
// buffers off its thread (the engine zeroes a new buffer's memory, which
// for tens of MB holds the thread a while); a buffer it hands `got` is the
// channel's from then on (the page keeps no hold on it: once the engine lets
// go of the answer, that memory goes back to the system). The body is read
// while the call runs: a page that changes its bytes meanwhile sends what it
// changed them to.
//
// The bytes cross in pipes while the program works on the call: the body's
// pages are lent to one (no copy on this side), and the answer is read from
// the other (the call's sink) straight into its buffer, on worker threads.
// The page's thread (which every window of the process shares) only starts
// them and answers the page. Nothing else touches a buffer being filled:
// the page gets the answer only with the callback, in a buffer of its own
// over the same memory.
//
// This file is the entry point and its checks; the call itself is
// move_call.*, the answers' memory answer_buffer.*, and the clean-up of
// hidden pages hidden_page.*.
#include "shell/platform/gtk/byte_channel.hpp"
#include "shell/platform/gtk/gobject_ptr.hpp"
#include "shell/platform/gtk/web_extension/extension.hpp"
#include "shell/platform/gtk/web_extension/hidden_page.hpp"
#include "shell/platform/gtk/web_extension/move_call.hpp"

#include <string>

namespace shell::gtk::web_extension {

namespace {

namespace channel = shell::gtk::byte_channel;

WebKitWebExtension* g_extension = nullptr;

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
    if (args->len != 6 && args->len != 7) return fail_call("move: six or seven arguments");
    move_request r{};
    r.method = static_cast<JSCValue*>(args->pdata[0]);
    r.path = static_cast<JSCValue*>(args->pdata[1]);
    r.key = static_cast<JSCValue*>(args->pdata[2]);
    r.body = static_cast<JSCValue*>(args->pdata[3]);
    r.buffer_type = static_cast<JSCValue*>(args->pdata[4]);
    r.done = static_cast<JSCValue*>(args->pdata[5]);
    if (!jsc_value_is_string(r.method) || !jsc_value_is_string(r.path) || !jsc_value_is_string(r.key))
        return fail_call("move: method, path and key are strings");
    if (!jsc_value_is_constructor(r.buffer_type) || !jsc_value_is_function(r.done))
        return fail_call("move: a buffer constructor and a callback");
    r.allocate = args->len == 7 ? static_cast<JSCValue*>(args->pdata[6]) : nullptr;
    if (r.allocate && (jsc_value_is_null(r.allocate) || jsc_value_is_undefined(r.allocate))) r.allocate = nullptr;
    if (r.allocate && !jsc_value_is_function(r.allocate)) return fail_call("move: allocate is a function or null");
    if (!bytes_of(r.body, r.body_data, r.body_size)) return fail_call("move: the body is not bytes");
    WebKitWebPage* page = find_page(GPOINTER_TO_SIZE(page_id));
    if (!page) return fail_call("move: the page is gone");
    if (const std::string refused = start_move(page, GPOINTER_TO_SIZE(page_id), r); !refused.empty())
        fail_call(refused.c_str());
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    const auto context = gobject_ptr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    const auto move = gobject_ptr<JSCValue>::adopt(
        jsc_value_new_function_variadic(context.get(), "move", G_CALLBACK(on_move),
                                        GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr, G_TYPE_NONE));
    const auto global = gobject_ptr<JSCValue>::adopt(jsc_context_get_global_object(context.get()));
    // Configurable, so that the bridge script can remove it; not enumerable.
    jsc_value_object_define_property_data(global.get(), channel::k_entry, JSC_VALUE_PROPERTY_CONFIGURABLE, move.get());
    {
        // The document's visibility changes reach the window as well.
        const auto listener = gobject_ptr<JSCValue>::adopt(
            jsc_value_new_function_variadic(context.get(), "visibilitychange", G_CALLBACK(on_visibility_change),
                                            GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr, G_TYPE_NONE));
        const auto event = gobject_ptr<JSCValue>::adopt(jsc_value_new_string(context.get(), "visibilitychange"));
        // What addEventListener returns is not wanted.
        gobject_ptr<JSCValue>::adopt(jsc_value_object_invoke_method(global.get(), "addEventListener", JSC_TYPE_VALUE,
                                                                    event.get(), JSC_TYPE_VALUE, listener.get(),
                                                                    G_TYPE_NONE));
    }
    jsc_context_clear_exception(context.get());
}

} // namespace

WebKitWebPage* find_page(guint64 page_id) {
    return g_extension ? webkit_web_extension_get_page(g_extension, page_id) : nullptr;
}

} // namespace shell::gtk::web_extension

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    shell::gtk::web_extension::g_extension = extension;
    // The page's own world only: the bridge script runs there.
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(shell::gtk::web_extension::on_window_object_cleared), nullptr);
}
