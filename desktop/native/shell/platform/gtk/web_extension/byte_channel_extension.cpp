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
#include "shell/platform/gtk/byte_channel.hpp"

#include "shell/ground/answer_sink.hpp"

#include <JavaScriptCore/JSBase.h>
#include <dlfcn.h>
#include <gio/gunixfdlist.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

namespace channel = shell::gtk::byte_channel;

WebKitWebExtension* g_extension = nullptr;

// Runs `work` on one of GLib's worker threads, then `done` on the page's
// thread. The job may be freed on the worker thread, so `done` (which may
// hold the page's values) is taken out and destroyed where it runs.
void off_thread(std::function<void()> work, std::function<void()> done) {
    struct job {
        std::function<void()> work;
        std::function<void()> done;
    };
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            auto* j = static_cast<job*>(g_task_get_task_data(G_TASK(result)));
            auto finish = std::exchange(j->done, nullptr);
            finish();
        },
        nullptr);
    g_task_set_task_data(task, new job{std::move(work), std::move(done)}, [](gpointer p) { delete static_cast<job*>(p); });
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        auto* j = static_cast<job*>(data);
        std::exchange(j->work, nullptr)();
        g_task_return_boolean(t, TRUE);
    });
    g_object_unref(task);
}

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

// Answer buffers of at least this size count as large: while one of its
// own is alive, a hidden page has the engine collect now and then.
constexpr std::size_t k_large_buffer_bytes = std::size_t{1} << 20;

// The large answer buffers of a page that the engine has not let go of
// yet; one may be let go of on another thread (a worker's).
using buffer_count = std::shared_ptr<std::atomic<int>>;

// What the channel keeps of a page: its large buffers, and (see
// collect_while_hidden) whether it is hidden and its collections under way.
struct page_state {
    buffer_count large = std::make_shared<std::atomic<int>>(0);
    bool hidden = false;
    unsigned run = 0; // the collections under way (0: none)
};

// By page id; touched on the page's thread only.
std::unordered_map<guint64, page_state> g_pages;

// The whole pages of [data, data + size).
void give_back_pages(void* data, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const auto begin = (start + page - 1) & ~(page - 1);
    const auto end = (start + size) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// The buffer the page is given for one made by `new_buffer` or by the
// page: a second ArrayBuffer over the same memory. Reaching a buffer's
// memory through the engine's C API pins that buffer for good, and a pinned
// buffer cannot be transferred (to a worker, say); the second one was never
// reached so, and its memory lies in the engine's own cage like any other
// buffer's. It holds the first alive until the engine lets go of it,
// possibly on another thread: the first is then let go of on the page's
// thread. Nothing uses that memory any more by then (the page was handed
// the second buffer only), so its pages go back to the system at once, not
// when the engine gets round to collecting the first and its allocator to
// giving the memory back: for a received file that is tens of MB.
JSCValue* page_buffer(JSCContext* context, JSCValue* made, void* data, std::size_t size, guint64 page_id) {
    if (size == 0) return JSC_VALUE(g_object_ref(made));
    struct lent {
        JSCValue* made;
        void* data;
        std::size_t size;
        buffer_count large; // null for a buffer that is not large
    };
    buffer_count large = size >= k_large_buffer_bytes ? g_pages[page_id].large : nullptr;
    if (large) ++*large;
    return jsc_value_new_array_buffer(context, data, size,
                                      [](gpointer p) {
                                          auto* memory = static_cast<lent*>(p);
                                          give_back_pages(memory->data, memory->size);
                                          if (memory->large) --*memory->large;
                                          g_idle_add_full(
                                              G_PRIORITY_DEFAULT,
                                              [](gpointer value) {
                                                  g_object_unref(value);
                                                  return G_SOURCE_REMOVE;
                                              },
                                              memory->made, nullptr);
                                          delete memory;
                                      },
                                      new lent{JSC_VALUE(g_object_ref(made)), data, size, std::move(large)});
}

// Asks for huge pages for a new buffer's memory (the whole 2 MiB pages
// inside it), so that filling it faults in one page where it would fault
// in 512: the first touch of fresh memory is what filling a large buffer
// costs on a virtual machine. Only a wish.
void ask_for_huge_pages(void* data, std::size_t size) {
    constexpr std::uintptr_t k_huge_page = 2 * 1024 * 1024;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const auto begin = (start + k_huge_page - 1) & ~(k_huge_page - 1);
    const auto end = (start + size) & ~(k_huge_page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// One move() under way. Everything here is touched on the page's thread
// only, but for what the worker threads are given: the raw memory of the
// body and the answer, the pipes' ends, and the event file that stops them.
struct move_call {
    JSCValue* buffer_type;
    JSCValue* done;
    JSCValue* body = nullptr; // held (and pinned) while its bytes go out
    JSCValue* allocate = nullptr; // the page's maker of the answer's buffer, or null
    bool asking = false;          // waiting for the page's buffer (allocate's got)
    const void* body_data = nullptr;
    std::size_t body_size = 0;
    int body_pipe = -1; // write end, while the body goes out
    int sink = -1;      // read end, while the answer comes in
    int stop = -1;      // event file: the workers give up when it is signalled

    bool body_done = true;
    bool sink_done = true;
    // The answer in the sink: its buffer (once its length came), and how
    // reading it ended (errno; ECANCELED once stopped, -1 when the sink
    // ended before a length: no answer there).
    JSCValue* answer = nullptr;
    void* answer_data = nullptr;
    std::size_t answer_size = 0;
    int sink_code = 0;
    std::string sink_failure; // what went wrong on this side, in words

    bool replied = false;
    guint32 status = 0;
    std::string text;

    guint64 page_id = 0;

    move_call(JSCValue* type, JSCValue* callback, guint64 page)
        : buffer_type(JSC_VALUE(g_object_ref(type))), done(JSC_VALUE(g_object_ref(callback))), page_id(page) {}
    move_call(const move_call&) = delete;
    move_call& operator=(const move_call&) = delete;
    ~move_call() {
        for (int fd : {body_pipe, sink, stop})
            if (fd >= 0) ::close(fd);
        let_go();
    }

    // Lets go of the page's values once the page has its answer. The call
    // may live on a while (the `got` handed to the page holds it until the
    // engine collects that function), and what it held must not live on
    // with it: `done` reaches the promise the page was given, and that
    // holds the answer's bytes.
    void let_go() {
        for (JSCValue** v : {&body, &allocate, &answer, &buffer_type, &done})
            if (*v) g_object_unref(std::exchange(*v, nullptr));
    }

    JSCContext* context() const { return jsc_value_get_context(done); }

    void answer_with(guint code, JSCValue* value) {
        JSCValue* r = jsc_value_function_call(done, G_TYPE_UINT, code, JSC_TYPE_VALUE, value, G_TYPE_NONE);
        if (r) g_object_unref(r);
        jsc_context_clear_exception(context());
    }
    void answer_text(guint code, const std::string& message) {
        JSCValue* value = jsc_value_new_string(context(), message.c_str());
        answer_with(code, value);
        g_object_unref(value);
    }
    void stop_workers() const {
        const std::uint64_t one = 1;
        if (stop >= 0) (void)!::write(stop, &one, sizeof one);
    }
};

using call_ptr = std::shared_ptr<move_call>;

void answer_page(const call_ptr& call);
void start_collections(guint64 page_id);

// Answers the page once the program replied and both workers are done,
// then lets go of the page's values.
void settle(const call_ptr& call) {
    if (!call->replied || !call->body_done || !call->sink_done || !call->done) return;
    answer_page(call);
    call->let_go();
}

void answer_page(const call_ptr& call) {
    // This side gave the answer up (the program then fails to write it).
    if (!call->sink_failure.empty()) return call->answer_text(0, call->sink_failure);
    if (call->status < 200 || call->status > 299) return call->answer_text(call->status, call->text);
    if (call->sink_code > 0) return call->answer_text(0, std::string("ipc failed: ") + std::strerror(call->sink_code));
    if (!call->answer) {
        // Nothing came in the sink: an answer without bytes.
        void* data = nullptr;
        std::string failure;
        JSCValue* empty = new_buffer(call->context(), call->buffer_type, 0, data, failure);
        if (!empty) return call->answer_text(0, failure);
        call->answer_with(call->status, empty);
        g_object_unref(empty);
        return;
    }
    JSCValue* given = page_buffer(call->context(), call->answer, call->answer_data, call->answer_size, call->page_id);
    call->answer_with(call->status, given);
    g_object_unref(given);
    if (call->answer_size >= k_large_buffer_bytes) start_collections(call->page_id);
}

// The second half of reading the sink: the answer's bytes into its buffer.
void read_answer(const call_ptr& call) {
    const int sink = call->sink;
    const int stop = call->stop;
    void* data = call->answer_data;
    const std::size_t size = call->answer_size;
    auto code = std::make_shared<int>(0);
    off_thread(
        [sink, stop, data, size, code] {
            ask_for_huge_pages(data, size);
            *code = channel::read_stream(sink, data, size, stop);
        },
        [call, code] {
            call->sink_code = *code;
            call->sink_done = true;
            settle(call);
        });
}

// Stops reading the sink: nothing reads the rest, so the program's writes
// fail and it gives up the call.
void give_up_sink(const call_ptr& call, const std::string& failure) {
    ::close(std::exchange(call->sink, -1));
    call->sink_failure = failure;
    call->sink_done = true;
    settle(call);
}

// The answer's bytes into its buffer, now that there is one.
void fill_answer(const call_ptr& call) {
    if (call->answer_size == 0) {
        call->sink_done = true;
        return settle(call);
    }
    read_answer(call);
}

// got(buffer or text): the page's answer to allocate(size, got).
void on_got(GPtrArray* args, gpointer data) {
    const call_ptr call = *static_cast<call_ptr*>(data);
    if (!call->asking) return; // once only, and not once the call is over
    call->asking = false;
    JSCValue* value = args->len == 1 ? static_cast<JSCValue*>(args->pdata[0]) : nullptr;
    gsize size = 0;
    void* memory = value && jsc_value_is_array_buffer(value) ? jsc_value_array_buffer_get_data(value, &size) : nullptr;
    if (!memory || size != call->answer_size) {
        gchar* text = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        const std::string failure = text ? text : "ipc failed: no buffer for the answer";
        g_free(text);
        return give_up_sink(call, failure);
    }
    // Held (and pinned by the reach for its memory) until the answer is
    // given in a buffer of its own over the same memory.
    call->answer = JSC_VALUE(g_object_ref(value));
    call->answer_data = memory;
    fill_answer(call);
}

// Asks the page for the answer's buffer; the program waits meanwhile.
void ask_for_buffer(const call_ptr& call) {
    call->asking = true;
    JSCValue* got = jsc_value_new_function_variadic(call->context(), "got", G_CALLBACK(on_got), new call_ptr(call),
                                                    [](gpointer p) { delete static_cast<call_ptr*>(p); }, G_TYPE_NONE);
    JSCValue* r = jsc_value_function_call(call->allocate, G_TYPE_DOUBLE, static_cast<double>(call->answer_size),
                                          JSC_TYPE_VALUE, got, G_TYPE_NONE);
    if (r) g_object_unref(r);
    g_object_unref(got);
    if (JSCException* e = jsc_context_get_exception(call->context())) {
        const std::string failure = std::string("ipc failed: ") + jsc_exception_get_message(e);
        jsc_context_clear_exception(call->context());
        if (call->asking) {
            call->asking = false;
            give_up_sink(call, failure);
        }
    }
}

// Reads the sink: the length of the answer, then (with a buffer of that
// length made here, on the page's thread) its bytes. The program writes
// them before it replies, as this reads them.
void read_sink(const call_ptr& call) {
    call->sink_done = false;
    const int sink = call->sink;
    const int stop = call->stop;
    struct head {
        unsigned char length[shell::k_sink_length_bytes];
        std::size_t got = 0;
        int code = 0;
    };
    auto read = std::make_shared<head>();
    off_thread([sink, stop, read] { read->code = channel::read_stream(sink, read->length, sizeof read->length, stop, &read->got); },
               [call, read] {
                   if (read->code == EIO && read->got == 0) read->code = -1; // no answer here
                   if (read->code) {
                       call->sink_code = read->code;
                       call->sink_done = true;
                       return settle(call);
                   }
                   const std::uint64_t length = shell::get_sink_length(read->length);
                   if (length > channel::k_most_bytes)
                       return give_up_sink(call, "ipc failed: an answer of more than " +
                                                     std::to_string(channel::k_most_bytes >> 30) + " GiB");
                   call->answer_size = static_cast<std::size_t>(length);
                   if (call->allocate && length > 0) return ask_for_buffer(call);
                   std::string failure;
                   call->answer = new_buffer(call->context(), call->buffer_type, call->answer_size, call->answer_data, failure);
                   if (!call->answer) return give_up_sink(call, failure);
                   fill_answer(call);
               });
}

// Puts the body into its pipe; the pipe is closed when all of it is in.
void write_body(const call_ptr& call) {
    call->body_done = false;
    const int pipe = std::exchange(call->body_pipe, -1);
    const int stop = call->stop;
    const void* data = call->body_data;
    const std::size_t size = call->body_size;
    off_thread(
        [pipe, stop, data, size] {
            (void)channel::lend_to_pipe(pipe, data, size, stop);
            // A body cut short is the program's to notice: it reads to the
            // size the message declared.
            ::close(pipe);
        },
        [call] {
            call->body_done = true;
            settle(call);
        });
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    call_ptr call = std::move(*static_cast<call_ptr*>(data));
    delete static_cast<call_ptr*>(data);
    call->replied = true;
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (!reply || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel::k_reply_type))) {
        call->status = 0;
        call->text = !reply ? std::string("ipc failed: ") + (error && error->message ? error->message : "no reply")
                            : "ipc failed: unreadable reply";
    } else {
        const gchar* text = nullptr;
        gint32 handle = -1;
        g_variant_get(params, "(u&sh)", &call->status, &text, &handle);
        call->text = text ? text : "";
        if (handle >= 0) {
            // A call with a sink gets its answer's bytes there, never in a file.
            call->status = 0;
            call->text = "ipc failed: unreadable reply";
        }
    }
    if (error) g_error_free(error);
    if (reply) g_object_unref(reply);
    // The program is done with the call: a body it did not read is not
    // wanted, and the sink holds an answer only behind a 2xx.
    const bool answer_in_sink = call->status >= 200 && call->status <= 299;
    if (!answer_in_sink || !call->body_done) call->stop_workers();
    if (!answer_in_sink && call->asking) {
        // No answer comes for the buffer the page is making.
        call->asking = false;
        call->sink_done = true;
    }
    settle(call);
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

void fail_call(const char* what, int code) { fail_call((std::string(what) + ": " + std::strerror(code)).c_str()); }

// move(method, path, key, body, ArrayBuffer, done): see the top of this file.
void on_move(GPtrArray* args, gpointer page_id) {
    if (args->len != 6 && args->len != 7) return fail_call("move: six or seven arguments");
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
    auto* allocate = args->len == 7 ? static_cast<JSCValue*>(args->pdata[6]) : nullptr;
    if (allocate && (jsc_value_is_null(allocate) || jsc_value_is_undefined(allocate))) allocate = nullptr;
    if (allocate && !jsc_value_is_function(allocate)) return fail_call("move: allocate is a function or null");
    const void* data = nullptr;
    gsize size = 0;
    if (!bytes_of(body, data, size)) return fail_call("move: the body is not bytes");
    WebKitWebPage* page = g_extension ? webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id)) : nullptr;
    if (!page) return fail_call("move: the page is gone");

    auto call = std::make_shared<move_call>(buffer_type, done, GPOINTER_TO_SIZE(page_id));
    if (allocate) call->allocate = JSC_VALUE(g_object_ref(allocate));
    call->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (call->stop < 0) return fail_call("move", errno);
    int sink[2] = {-1, -1};
    if (const int code = channel::new_pipe(sink)) return fail_call("move", code);
    call->sink = sink[0];
    int pipe_ends[2] = {-1, -1};
    if (size > 0) {
        if (const int code = channel::new_pipe(pipe_ends)) {
            ::close(sink[1]);
            return fail_call("move", code);
        }
        call->body = JSC_VALUE(g_object_ref(body)); // keeps the bytes where they are
        call->body_data = data;
        call->body_size = size;
        call->body_pipe = pipe_ends[1];
    }
    // The program's ends go with the message; the list takes them.
    GUnixFDList* fds = g_unix_fd_list_new();
    const gint32 body_index = size > 0 ? g_unix_fd_list_append(fds, pipe_ends[0], nullptr) : -1;
    const gint32 sink_index = g_unix_fd_list_append(fds, sink[1], nullptr);
    if (size > 0) ::close(pipe_ends[0]);
    ::close(sink[1]);
    if (sink_index < 0 || (size > 0 && body_index < 0)) {
        g_object_unref(fds);
        return fail_call("move: the pipes could not be passed on");
    }
    gchar* method_text = jsc_value_to_string(method);
    gchar* path_text = jsc_value_to_string(path);
    gchar* key_text = jsc_value_to_string(key);
    GVariant* params = g_variant_new(channel::k_request_type, method_text, path_text, key_text, body_index, sink_index,
                                     static_cast<gint64>(size > 0 ? static_cast<gint64>(size) : -1));
    g_free(method_text);
    g_free(path_text);
    g_free(key_text);
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(channel::k_message, params, fds);
    g_object_unref(fds);
    // The floating message is the send's to keep; the pipes are read and
    // written while it is on its way and answered.
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, new call_ptr(call));
    if (size > 0) write_body(call);
    read_sink(call);
}

// While a page is hidden and large answer buffers of its own are alive, the
// engine collects now and then. A hidden page is idle: it allocates
// nothing, so nothing else brings a collection about, and a received file
// the page dropped as it hid, or later (a transfer that ended after its
// window closed), would stay until the next transfer. One collection is not
// enough: the page may drop the buffer only after it, or it may still find
// the buffer reachable; so they go on, ever further apart, while the page
// stays hidden and holds large buffers, and stop after a few (a page may
// keep a large buffer on purpose). Each is a full collection of the web
// process's heap, a few ms of its thread.
unsigned g_last_run = 0;

constexpr guint k_first_collection_ms = 1000;
// 1, 3, 7, 15 and 31 s after a run starts.
constexpr int k_collections_in_a_run = 5;

// A full collection now, where the engine has one for its embedders (it is
// not in its public headers: looked up, not linked); else the hint alone
// that garbage was left, which only brings the next collection nearer.
void collect(JSGlobalContextRef context) {
    using collect_now = void (*)(JSContextRef);
    static const auto now =
        reinterpret_cast<collect_now>(::dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
    if (now) now(context);
    else JSGarbageCollect(context);
}

struct collection_run {
    guint64 page_id;
    unsigned id;
    guint delay_ms;
    int left;
};

gboolean collect_while_hidden(gpointer p) {
    std::unique_ptr<collection_run> run(static_cast<collection_run*>(p));
    auto seen = g_pages.find(run->page_id);
    if (seen == g_pages.end() || seen->second.run != run->id) return G_SOURCE_REMOVE;
    WebKitWebPage* page = g_extension ? webkit_web_extension_get_page(g_extension, run->page_id) : nullptr;
    if (!page || !seen->second.hidden || seen->second.large->load() == 0 || --run->left < 0) {
        seen->second.run = 0;
        return G_SOURCE_REMOVE;
    }
    // The engine's C API is the only way to a collection; its context comes
    // from calls the GLib API has since marked deprecated.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSGlobalContextRef context = webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (context) collect(context);
    run->delay_ms *= 2;
    const guint delay = run->delay_ms;
    g_timeout_add(delay, collect_while_hidden, run.release());
    return G_SOURCE_REMOVE;
}

// Starts a run of collections for a hidden page with large buffers that
// has none under way.
void start_collections(guint64 page_id) {
    auto seen = g_pages.find(page_id);
    if (seen == g_pages.end() || !seen->second.hidden || seen->second.run != 0) return;
    if (seen->second.large->load() == 0) return;
    if (++g_last_run == 0) ++g_last_run; // 0 stands for none
    seen->second.run = g_last_run;
    g_timeout_add(k_first_collection_ms, collect_while_hidden,
                  new collection_run{page_id, g_last_run, k_first_collection_ms, k_collections_in_a_run});
}

void on_visibility_change(GPtrArray*, gpointer page_id) {
    JSCContext* context = jsc_context_get_current();
    if (!context) return;
    JSCValue* global = jsc_context_get_global_object(context);
    JSCValue* document = jsc_value_object_get_property(global, "document");
    JSCValue* hidden = jsc_value_is_object(document) ? jsc_value_object_get_property(document, "hidden") : nullptr;
    const bool is_hidden = hidden && jsc_value_to_boolean(hidden);
    for (JSCValue* v : {hidden, document, global})
        if (v) g_object_unref(v);
    jsc_context_clear_exception(context);
    page_state& seen = g_pages[GPOINTER_TO_SIZE(page_id)];
    seen.hidden = is_hidden;
    seen.run = 0; // a run of an earlier spell stops
    if (is_hidden) start_collections(GPOINTER_TO_SIZE(page_id));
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
    // The document's visibility changes reach the window as well.
    JSCValue* listener = jsc_value_new_function_variadic(context, "visibilitychange", G_CALLBACK(on_visibility_change),
                                                         GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr,
                                                         G_TYPE_NONE);
    JSCValue* event = jsc_value_new_string(context, "visibilitychange");
    JSCValue* added = jsc_value_object_invoke_method(global, "addEventListener", JSC_TYPE_VALUE, event, JSC_TYPE_VALUE,
                                                     listener, G_TYPE_NONE);
    for (JSCValue* v : {added, event, listener})
        if (v) g_object_unref(v);
    jsc_context_clear_exception(context);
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
