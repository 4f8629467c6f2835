#include "shell/platform/gtk/web_extension/move_call.hpp"

#include "shell/ground/answer_sink.hpp"
#include "shell/platform/gtk/byte_channel.hpp"
#include "shell/platform/gtk/gobject_ptr.hpp"
#include "shell/platform/gtk/web_extension/answer_buffer.hpp"
#include "shell/platform/gtk/web_extension/hidden_page.hpp"
#include "shell/platform/gtk/web_extension/off_thread.hpp"

#include <gio/gunixfdlist.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace shell::gtk::web_extension {

namespace {

namespace channel = shell::gtk::byte_channel;

// One move() under way. Everything here is touched on the page's thread
// only, but for what the worker threads are given: the raw memory of the
// body and the answer, the pipes' ends, and the event file that stops them.
struct move_call {
    gobject_ptr<JSCValue> buffer_type;
    gobject_ptr<JSCValue> done;
    gobject_ptr<JSCValue> body;     // held (and pinned) while its bytes go out
    gobject_ptr<JSCValue> allocate; // the page's maker of the answer's buffer, or null
    bool asking = false;            // waiting for the page's buffer (allocate's got)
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
    gobject_ptr<JSCValue> answer;
    void* answer_data = nullptr;
    std::size_t answer_size = 0;
    int sink_code = 0;
    std::string sink_failure; // what went wrong on this side, in words

    bool replied = false;
    guint32 status = 0;
    std::string text;

    guint64 page_id = 0;

    move_call(JSCValue* type, JSCValue* callback, guint64 page)
        : buffer_type(gobject_ptr<JSCValue>::share(type)),
          done(gobject_ptr<JSCValue>::share(callback)),
          page_id(page) {}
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
        for (gobject_ptr<JSCValue>* v : {&body, &allocate, &answer, &buffer_type, &done}) v->reset();
    }

    JSCContext* context() const { return jsc_value_get_context(done.get()); }

    void answer_with(guint code, JSCValue* value) {
        // What the callback returns is not wanted.
        gobject_ptr<JSCValue>::adopt(
            jsc_value_function_call(done.get(), G_TYPE_UINT, code, JSC_TYPE_VALUE, value, G_TYPE_NONE));
        jsc_context_clear_exception(context());
    }
    void answer_text(guint code, const std::string& message) {
        const auto value = gobject_ptr<JSCValue>::adopt(jsc_value_new_string(context(), message.c_str()));
        answer_with(code, value.get());
    }
    void stop_workers() const {
        const std::uint64_t one = 1;
        if (stop >= 0) (void)!::write(stop, &one, sizeof one);
    }
};

using call_ptr = std::shared_ptr<move_call>;

std::string failure(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

void answer_page(const call_ptr& call) {
    // This side gave the answer up (the program then fails to write it).
    if (!call->sink_failure.empty()) return call->answer_text(0, call->sink_failure);
    if (call->status < 200 || call->status > 299) return call->answer_text(call->status, call->text);
    if (call->sink_code > 0) return call->answer_text(0, failure("ipc failed", call->sink_code));
    if (!call->answer) {
        // Nothing came in the sink: an answer without bytes.
        void* data = nullptr;
        std::string refused;
        const auto empty = new_buffer(call->context(), call->buffer_type.get(), 0, data, refused);
        if (!empty) return call->answer_text(0, refused);
        return call->answer_with(call->status, empty.get());
    }
    {
        const auto given = page_buffer(call->context(), call->answer.get(), call->answer_data, call->answer_size,
                                       is_large(call->answer_size) ? large_buffers(call->page_id) : nullptr);
        call->answer_with(call->status, given.get());
    }
    if (is_large(call->answer_size)) start_collections(call->page_id);
}

// Answers the page once the program replied and both workers are done,
// then lets go of the page's values.
void settle(const call_ptr& call) {
    if (!call->replied || !call->body_done || !call->sink_done || !call->done) return;
    answer_page(call);
    call->let_go();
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
void give_up_sink(const call_ptr& call, const std::string& why) {
    ::close(std::exchange(call->sink, -1));
    call->sink_failure = why;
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
        const gstring_ptr text(value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
        return give_up_sink(call, text ? text.str() : "ipc failed: no buffer for the answer");
    }
    // Held (and pinned by the reach for its memory) until the answer is
    // given in a buffer of its own over the same memory.
    call->answer = gobject_ptr<JSCValue>::share(value);
    call->answer_data = memory;
    fill_answer(call);
}

// Asks the page for the answer's buffer; the program waits meanwhile.
void ask_for_buffer(const call_ptr& call) {
    call->asking = true;
    {
        const auto got = gobject_ptr<JSCValue>::adopt(jsc_value_new_function_variadic(
            call->context(), "got", G_CALLBACK(on_got), new call_ptr(call),
            [](gpointer p) { delete static_cast<call_ptr*>(p); }, G_TYPE_NONE));
        // What allocate returns is not wanted.
        gobject_ptr<JSCValue>::adopt(jsc_value_function_call(call->allocate.get(), G_TYPE_DOUBLE,
                                                             static_cast<double>(call->answer_size), JSC_TYPE_VALUE,
                                                             got.get(), G_TYPE_NONE));
    }
    if (JSCException* e = jsc_context_get_exception(call->context())) {
        const std::string thrown = std::string("ipc failed: ") + jsc_exception_get_message(e);
        jsc_context_clear_exception(call->context());
        if (call->asking) {
            call->asking = false;
            give_up_sink(call, thrown);
        }
    }
}

// The answer's length has come: its buffer, made here on the page's thread
// or by the page, then its bytes.
void take_length(const call_ptr& call, std::uint64_t length) {
    if (length > channel::k_most_bytes)
        return give_up_sink(call, "ipc failed: an answer of more than " + std::to_string(channel::k_most_bytes >> 30) +
                                      " GiB");
    call->answer_size = static_cast<std::size_t>(length);
    if (call->allocate && length > 0) return ask_for_buffer(call);
    std::string refused;
    call->answer = new_buffer(call->context(), call->buffer_type.get(), call->answer_size, call->answer_data, refused);
    if (!call->answer) return give_up_sink(call, refused);
    fill_answer(call);
}

// Reads the sink: the length of the answer, then its bytes. The program
// writes them before it replies, as this reads them.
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
    off_thread([sink, stop,
                read] { read->code = channel::read_stream(sink, read->length, sizeof read->length, stop, &read->got); },
               [call, read] {
                   if (read->code == EIO && read->got == 0) read->code = -1; // no answer here
                   if (read->code) {
                       call->sink_code = read->code;
                       call->sink_done = true;
                       return settle(call);
                   }
                   take_length(call, shell::get_sink_length(read->length));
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

// The program's reply: its status and error text.
void take_reply(move_call& call, WebKitUserMessage* reply, const gerror_ptr& error) {
    GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (!reply || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE(channel::k_reply_type))) {
        call.status = 0;
        const char* why = error && error.get()->message ? error.get()->message : "no reply";
        call.text = !reply ? std::string("ipc failed: ") + why : "ipc failed: unreadable reply";
        return;
    }
    const gchar* text = nullptr;
    gint32 handle = -1;
    g_variant_get(params, "(u&sh)", &call.status, &text, &handle);
    call.text = text ? text : "";
    if (handle >= 0) {
        // A call with a sink gets its answer's bytes there, never in a file.
        call.status = 0;
        call.text = "ipc failed: unreadable reply";
    }
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    call_ptr call = std::move(*static_cast<call_ptr*>(data));
    delete static_cast<call_ptr*>(data);
    call->replied = true;
    {
        gerror_ptr error;
        const auto reply = gobject_ptr<WebKitUserMessage>::adopt(
            webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
        take_reply(*call, reply.get(), error);
    }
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

// Opens the call's pipes and puts the program's ends into `fds`: the
// answer's sink, and the body's pipe when there is a body. Empty, or why
// it could not.
std::string pass_pipes(move_call& call, const move_request& r, GUnixFDList* fds, gint32& body_index,
                       gint32& sink_index) {
    int sink[2] = {-1, -1};
    if (const int code = channel::new_pipe(sink)) return failure("move", code);
    call.sink = sink[0];
    const bool with_body = r.body_size > 0;
    int body[2] = {-1, -1};
    if (with_body) {
        if (const int code = channel::new_pipe(body)) {
            ::close(sink[1]);
            return failure("move", code);
        }
        call.body = gobject_ptr<JSCValue>::share(r.body); // keeps the bytes where they are
        call.body_data = r.body_data;
        call.body_size = r.body_size;
        call.body_pipe = body[1];
    }
    // The program's ends go with the message; the list takes them.
    body_index = with_body ? g_unix_fd_list_append(fds, body[0], nullptr) : -1;
    sink_index = g_unix_fd_list_append(fds, sink[1], nullptr);
    if (with_body) ::close(body[0]);
    ::close(sink[1]);
    if (sink_index < 0 || (with_body && body_index < 0)) return "move: the pipes could not be passed on";
    return {};
}

// The message of the call, with the program's ends of its pipes.
WebKitUserMessage* request_message(const move_request& r, GUnixFDList* fds, gint32 body_index, gint32 sink_index) {
    const gstring_ptr method(jsc_value_to_string(r.method));
    const gstring_ptr path(jsc_value_to_string(r.path));
    const gstring_ptr key(jsc_value_to_string(r.key));
    const gint64 size = r.body_size > 0 ? static_cast<gint64>(r.body_size) : -1;
    GVariant* params =
        g_variant_new(channel::k_request_type, method.get(), path.get(), key.get(), body_index, sink_index, size);
    return webkit_user_message_new_with_fd_list(channel::k_message, params, fds);
}

} // namespace

std::string start_move(WebKitWebPage* page, guint64 page_id, const move_request& request) {
    auto call = std::make_shared<move_call>(request.buffer_type, request.done, page_id);
    if (request.allocate) call->allocate = gobject_ptr<JSCValue>::share(request.allocate);
    call->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (call->stop < 0) return failure("move", errno);
    const auto fds = gobject_ptr<GUnixFDList>::adopt(g_unix_fd_list_new());
    gint32 body_index = -1;
    gint32 sink_index = -1;
    if (auto refused = pass_pipes(*call, request, fds.get(), body_index, sink_index); !refused.empty()) return refused;
    // The floating message is the send's to keep; the pipes are read and
    // written while it is on its way and answered.
    webkit_web_page_send_message_to_view(page, request_message(request, fds.get(), body_index, sink_index), nullptr,
                                         on_reply, new call_ptr(call));
    if (request.body_size > 0) write_body(call);
    read_sink(call);
    return {};
}

} // namespace shell::gtk::web_extension
