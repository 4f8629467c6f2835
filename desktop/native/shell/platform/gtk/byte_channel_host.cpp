// The program's side of the byte channel (byte_channel.hpp): a message of
// the web process extension becomes the request the app scheme would have
// been given for the same call (byte_request.hpp), from the window whose
// view the message arrived on, and is answered from the same response. Only
// the way the bytes travel differs: the body and the answer cross as memory
// files. The body's is handed on as it is (a write copies it to disk in the
// kernel); an answer that is a sealed memory file already (an HTTP answer)
// is handed on as it is too; other answers' bytes are copied into one on
// GLib's worker threads, a file's by the kernel (a read's answer is the
// file it read).
#include "shell/platform/gtk/gtk_backend.hpp"

#include "shell/core/file_io.hpp"
#include "shell/core/invocation.hpp"
#include "shell/platform/gtk/byte_channel.hpp"
#include "shell/platform/gtk/byte_request.hpp"

#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace shell::gtk {

namespace {

namespace channel = byte_channel;

// The largest body taken from a page: a memory file says its size before
// anything is read, and a command other than a write takes a body into
// memory (binary_body::take_bytes). No page can make a buffer of more (the
// engine's limit for an ArrayBuffer).
constexpr std::uint64_t k_most_body_bytes = std::uint64_t{4} << 30;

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

// Answers the message: the status, the error text, and the answer's bytes
// as a memory file (taken), or -1.
void send_reply(WebKitUserMessage* message, int status, const std::string& text, int fd) {
    GVariant* params = g_variant_new(channel::k_reply_type, static_cast<guint32>(status), text.c_str(),
                                     static_cast<gint32>(fd >= 0 ? 0 : -1));
    WebKitUserMessage* reply = nullptr;
    if (fd >= 0) {
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1); // takes the descriptor
        reply = webkit_user_message_new_with_fd_list(channel::k_message, params, fds);
        g_object_unref(fds);
    } else {
        reply = webkit_user_message_new(channel::k_message, params);
    }
    webkit_user_message_send_reply(message, reply); // takes the floating reply
}

void send_refusal(WebKitUserMessage* message, int status, const std::string& text) {
    send_reply(message, status, text, -1);
}

// A sealed memory file holding the bytes of `body`, a file's copied by the
// kernel: its descriptor, or -errno.
int memory_file_from(const binary_body& body) {
    if (!body.in_file()) return channel::memory_file_of(body.source().bytes().data(), body.source().bytes().size());
    unique_fd fd(channel::new_memory_file());
    if (fd.get() < 0) return fd.release();
    if (const int code = write_all(fd.get(), body.source())) return -code;
    if (const int code = channel::seal_memory_file(fd.get())) return -code;
    return fd.release();
}

// A descriptor of the answer's own file when it is a memory file sealed
// against every change and holds exactly the answer (the web process may
// then map it as it is), else -1.
int sealed_memory_file_of(const binary_body& body) {
    if (!body.in_file()) return -1;
    const int fd = body.source().file();
    constexpr int k_fixed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & k_fixed) != k_fixed) return -1;
    const auto size = channel::file_size(fd);
    if (!size || *size != body.size()) return -1;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// The answer, as the scheme would have sent it: the bytes of a 2xx in a
// memory file, the text of anything else.
void finish(gobject_ptr<WebKitUserMessage> message, scheme_response response) {
    const int status = response.status;
    if (status < 200 || status > 299)
        return send_refusal(message.get(), status, std::string(response.body.begin(), response.body.end()));
    auto body = std::make_shared<binary_body>(response.body_file ? std::move(*response.body_file)
                                                                 : binary_body(std::move(response.body)));
    if (body->size() == 0) return send_reply(message.get(), status, "", -1);
    // Handed on without a copy; the body's own descriptor closes with it.
    if (const int fd = sealed_memory_file_of(*body); fd >= 0) return send_reply(message.get(), status, "", fd);
    auto fd = std::make_shared<int>(-1);
    off_loop(
        [body, fd] {
            *fd = memory_file_from(*body);
            *body = binary_body(); // freed (or closed) here, not on the loop
        },
        [message, fd, status] {
            if (*fd < 0) return send_refusal(message.get(), 500, std::string("ipc failed: ") + std::strerror(-*fd));
            send_reply(message.get(), status, "", std::exchange(*fd, -1));
        });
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
    auto parsed = read_byte_request(webkit_user_message_get_parameters(message), m_settings.scheme + "://localhost");
    if (!parsed) return send_refusal(message, parsed.err().code == "not_found" ? 404 : 400, parsed.err().message);
    byte_request request = std::move(*parsed);
    request.request.file_answers = true;
    if (!request.takes_body()) return answer_byte_request(view, std::move(held), std::move(request.request));
    if (request.body_index < 0) {
        request.request.body.emplace();
        return answer_byte_request(view, std::move(held), std::move(request.request));
    }
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    unique_fd body(fds && request.body_index < g_unix_fd_list_get_length(fds)
                       ? g_unix_fd_list_get(fds, request.body_index, nullptr)
                       : -1);
    if (body.get() < 0) return send_refusal(message, 400, std::string(k_malformed_message));
    const auto size = channel::file_size(body.get());
    if (!size) return send_refusal(message, 400, std::string(k_malformed_message));
    if (*size > k_most_body_bytes)
        return send_refusal(message, 413, "ipc refused: a body of more than " + std::to_string(k_most_body_bytes) + " bytes");
    // The memory file is the body: a write copies it to disk in the kernel,
    // nothing copies it into this process first.
    request.request.body = binary_body::in_file(std::move(body), *size);
    answer_byte_request(view, std::move(held), std::move(request.request));
}

void gtk_platform::answer_byte_request(WebKitWebView* view, gobject_ptr<WebKitUserMessage> message,
                                       scheme_request request) {
    // The window is the one whose view the message arrived on.
    const auto it = m_views.find(view);
    if (it == m_views.end() || !it->second->host()) return send_refusal(message.get(), 500, "ipc failed: no such view");
    it->second->host()->on_scheme_request(std::move(request), [message](scheme_response response) {
        finish(message, std::move(response));
    });
}

} // namespace shell::gtk
