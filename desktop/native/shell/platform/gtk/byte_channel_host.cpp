// The program's side of the byte channel (byte_channel.hpp): a message of
// the web process extension becomes the request the app scheme would have
// been given for the same call (byte_request.hpp), from the window whose
// view the message arrived on, and is answered from the same response. Only
// the way the bytes travel differs. The body comes as a stream (a pipe the
// extension fills while the call runs) or a file, and is handed on as it is:
// a write moves it to disk in the kernel, the HTTP client sends it as it
// comes. A 2xx answer's bytes go into the call's sink (a pipe the extension
// empties meanwhile), written there as they come by a command that streams
// its answer (an HTTP answer) or, for any other answer, on GLib's worker
// threads (a file's moved by the kernel: a read's answer is the file it
// read). A message without a sink is refused.
#include "shell/platform/gtk/gtk_backend.hpp"

#include "shell/ground/answer_sink.hpp"
#include "shell/ground/bridge_wire.hpp"
#include "shell/ground/file_io.hpp"
#include "shell/platform/gtk/byte_channel.hpp"
#include "shell/platform/gtk/byte_request.hpp"

#include <gio/gunixfdlist.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace shell::gtk {

namespace {

namespace channel = byte_channel;

// Runs `work` on one of GLib's worker threads, then `done` on the main loop.
void off_loop(task work, task done) {
    struct job {
        task work;
        task done;
    };
    GTask* t = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            static_cast<job*>(g_task_get_task_data(G_TASK(result)))->done();
        },
        nullptr);
    g_task_set_task_data(t, new job{std::move(work), std::move(done)}, [](gpointer p) { delete static_cast<job*>(p); });
    g_task_run_in_thread(t, [](GTask* task, gpointer, gpointer data, GCancellable*) {
        static_cast<job*>(data)->work();
        g_task_return_boolean(task, TRUE);
    });
    g_object_unref(t);
}

// Answers the message: the status and the error text (the answer's bytes,
// if any, went into the call's sink before).
void send_reply(WebKitUserMessage* message, int status, const std::string& text) {
    GVariant* params = g_variant_new(channel::k_reply_type, static_cast<guint32>(status), text.c_str(), gint32{-1});
    webkit_user_message_send_reply(message, webkit_user_message_new(channel::k_message, params));
}

// The answer, as the scheme would have sent it: the bytes of a 2xx in the
// sink, the text of anything else.
void finish(gobject_ptr<WebKitUserMessage> message, std::shared_ptr<unique_fd> sink, scheme_response response) {
    const int status = response.status;
    if (status < 200 || status > 299) {
        sink.reset(); // nothing goes there: the extension sees it end
        return send_reply(message.get(), status, std::string(response.body.begin(), response.body.end()));
    }
    if (response.answered_in_sink) return send_reply(message.get(), status, "");
    auto body = std::make_shared<binary_body>(response.body_file ? std::move(*response.body_file)
                                                                 : binary_body(std::move(response.body)));
    auto code = std::make_shared<int>(0);
    off_loop(
        [body, sink, code] {
            *code = write_sink_answer(sink->get(), body->source());
            *body = binary_body(); // freed (or closed) here, not on the loop
            sink->close();
        },
        [message, code, status] {
            if (*code) return send_reply(message.get(), 500, std::string("ipc failed: ") + std::strerror(*code));
            send_reply(message.get(), status, "");
        });
}

// The descriptor at `index` of the message's list (a duplicate), or -1.
unique_fd descriptor_at(WebKitUserMessage* message, int index) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds)) return unique_fd(-1);
    return unique_fd(g_unix_fd_list_get(fds, index, nullptr));
}

} // namespace

bool gtk_platform::answer_user_message(WebKitWebView* view, WebKitUserMessage* message) {
    const char* name = webkit_user_message_get_name(message);
    if (!name || std::strcmp(name, channel::k_message) != 0) return false;
    answer_byte_message(view, message);
    return true;
}

void gtk_platform::answer_byte_message(WebKitWebView* view, WebKitUserMessage* message) {
    auto held = gobject_ptr<WebKitUserMessage>::share(message);
    auto parsed = read_byte_request(webkit_user_message_get_parameters(message), app_origin(m_settings.scheme));
    if (!parsed) return send_reply(message, parsed.err().code == "not_found" ? 404 : 400, parsed.err().message);
    byte_request request = std::move(*parsed);
    request.request.file_answers = true;
    {
        unique_fd sink = descriptor_at(message, request.sink_index);
        struct stat st {};
        if (sink.get() < 0 || ::fstat(sink.get(), &st) != 0 || !S_ISFIFO(st.st_mode))
            return send_reply(message, 400, std::string(k_malformed_message));
        request.request.answer_sink = std::make_shared<unique_fd>(std::move(sink));
    }
    if (!request.takes_body()) return answer_byte_request(view, std::move(held), std::move(request.request));
    if (request.body_index < 0) {
        request.request.body.emplace();
        return answer_byte_request(view, std::move(held), std::move(request.request));
    }
    unique_fd body = descriptor_at(message, request.body_index);
    struct stat st {};
    if (body.get() < 0 || request.body_size < 0 || ::fstat(body.get(), &st) != 0)
        return send_reply(message, 400, std::string(k_malformed_message));
    const auto size = static_cast<std::uint64_t>(request.body_size);
    if (size > channel::k_most_bytes)
        return send_reply(message, 413,
                          "ipc refused: a body of more than " + std::to_string(channel::k_most_bytes) + " bytes");
    if (S_ISFIFO(st.st_mode)) {
        // The extension fills the pipe while the command reads it: the
        // body goes where it goes as it comes, nothing holds all of it.
        request.request.body = binary_body::in_stream(std::move(body), size);
    } else if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size) {
        // A file is the body as it is: a write copies it to disk in the
        // kernel, nothing copies it into this process first.
        request.request.body = binary_body::in_file(std::move(body), size);
    } else {
        return send_reply(message, 400, std::string(k_malformed_message));
    }
    answer_byte_request(view, std::move(held), std::move(request.request));
}

void gtk_platform::answer_byte_request(WebKitWebView* view, gobject_ptr<WebKitUserMessage> message,
                                       scheme_request request) {
    // The window is the one whose view the message arrived on.
    window_host* host = host_of(view);
    if (!host) return send_reply(message.get(), 500, "ipc failed: no such view");
    auto sink = request.answer_sink;
    host->on_scheme_request(std::move(request), [message, sink](scheme_response response) mutable {
        finish(message, std::move(sink), std::move(response));
    });
}

} // namespace shell::gtk
