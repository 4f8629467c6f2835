// Ways to move 50 MiB between the program and a WebKit page, measured
// side by side on a bare web view (no shell, no files: the bytes sit in
// memory on the native side), against a kernel copy of a file of that size:
//   scheme    fetch() on a custom scheme: the answer as a stream, the upload
//             as the request's body (what the binary routes use);
//   message   the script-message handler with reply: an ArrayBuffer as the
//             reply, a Uint8Array as the message;
//   loopback  fetch() of an HTTP endpoint on 127.0.0.1 (a plain thread with
//             blocking sockets, CORS for the page's origin);
//   extension the program's web process extension and its byte channel
//             (desktop/native/shell/platform/gtk/byte_channel.hpp): one user
//             message each way, the bytes in pipes passed with it (a read's
//             into the call's sink, a write's from the body's pipe),
//             answered here as the program does (without the shell).
// Read = the page has the bytes as an ArrayBuffer; write = the native side
// has them all. Needs a display: scripts/with-desktop-session
// build/bench/native/zorvu_bench_fs_transport
#include "shell/ground/answer_sink.hpp"
#include "shell/ground/byte_buffer.hpp"
#include "shell/ground/file_io.hpp"
#include "shell/platform/gtk/byte_channel.hpp"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The program shows a page in a web view and lets the page's script time each transfer, while the
// native side answers and keeps count. main() fills g_bytes, starts the loopback thread and loads
// the page; on_scheme, on_message, on_user_message and loopback_endpoint then serve the page's
// reads and writes. Every write leaves its byte count in g_written before it is answered, so the
// page can ask for the count afterwards. The script's last message fills g_report, which ends
// main's loop, and main takes medians from that JSON and sets them against a kernel file copy.
constexpr std::size_t k_size = 50 * 1024 * 1024;
constexpr int k_rounds = 5;
// Must agree with the scheme and host main() loads, since the loopback answers name it as the
// origin allowed to read them.
constexpr const char* k_origin = "proto://localhost";

// Filled once in main() before any thread or page exists and left unchanged after that. The
// answers lend out pointers into it instead of copying, so a resize during the run would leave
// them dangling.
std::vector<std::uint8_t> g_bytes; // what reads deliver
// Set on the main loop, the loopback thread or a reply thread, depending on the transport. The
// page runs one transfer at a time and reads the count only after the write has been answered,
// which is why each writer stores it before answering.
std::size_t g_written = 0;         // bytes the last write delivered
std::optional<std::string> g_report;

// The loopback endpoint: GET /blob answers g_bytes, POST /sink takes a body.
class loopback_endpoint {
public:
    // The zero port left in addr lets the kernel choose a free one, and getsockname reads back
    // which it was. Once the constructor returns, port() can go into the page.
    loopback_endpoint() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(m_fd, 16);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // Started last, because serve() accepts on m_fd at once.
        m_thread = std::thread([this] { serve(); });
    }
    // The shutdown makes a blocked accept fail, so serve() returns and the join can finish;
    // closing the descriptor alone need not wake a thread already waiting in accept.
    ~loopback_endpoint() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    // One send may take only part of a large buffer, so the loop moves on by what was accepted.
    // MSG_NOSIGNAL turns a connection closed by the page into a false return instead of a SIGPIPE
    // that would end the process.
    static bool send_all(int fd, const void* data, std::size_t size) {
        const auto* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    static std::string headers(std::size_t length, const char* status = "200 OK") {
        return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(length) +
               "\r\nContent-Type: application/octet-stream\r\nAccess-Control-Allow-Origin: " + k_origin +
               "\r\nAccess-Control-Allow-Methods: GET, POST\r\nAccess-Control-Allow-Headers: content-type"
               "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    }
    // Connections are handled one after another on this thread; a further one waits in the listen
    // backlog. A failed accept is the signal to stop.
    void serve() {
        for (;;) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        std::string head;
        char buffer[64 * 1024];
        std::size_t end = std::string::npos;
        // The search covers the whole head each time, so a blank line split between two reads is
        // still found.
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // What was received beyond the blank line is already the start of the body. With 65536
        // bytes read and the blank line at 300, the body starts at 304 and 65232 bytes of it are
        // here.
        std::string body = head.substr(end + 4);
        head.resize(end);
        // A CORS preflight, should the web view send one, needs the headers alone.
        if (head.rfind("OPTIONS ", 0) == 0) {
            const std::string out = headers(0, "204 No Content");
            send_all(c, out.data(), out.size());
        } else if (head.rfind("GET /blob", 0) == 0) {
            const std::string out = headers(g_bytes.size());
            send_all(c, out.data(), out.size());
            send_all(c, g_bytes.data(), g_bytes.size());
        } else if (head.rfind("POST /sink", 0) == 0) {
            std::size_t length = 0;
            // Header names may come in any case, so the search runs on a lower-cased copy. The 15
            // skipped characters are "content-length:"; stoul passes over the space after it.
            // Without the header the length stays 0 and no body is awaited.
            std::string lower = head;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            if (auto at = lower.find("content-length:"); at != std::string::npos)
                length = std::stoul(lower.substr(at + 15));
            std::vector<std::uint8_t> sink(length);
            std::memcpy(sink.data(), body.data(), std::min(body.size(), length));
            std::size_t got = std::min(body.size(), length);
            while (got < length) {
                const ssize_t n = ::recv(c, sink.data() + got, length - got, 0);
                // A connection that ends early is still answered, but got is then short and the
                // page's comparison with SIZE marks the transport as wrong.
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            g_written = got;
            const std::string out = headers(0);
            send_all(c, out.data(), out.size());
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

// ZORVU_BENCH_TRANSPORTS=scheme,loopback picks some of them.
std::string only() {
    // An unset or empty variable means all four. The page splits the text at commas without
    // trimming and ignores names it does not know, so "scheme, loopback" would run scheme only.
    const char* v = std::getenv("ZORVU_BENCH_TRANSPORTS");
    return v && *v ? v : "scheme,message,loopback,extension";
}

// Builds the page with the size, rounds, port and chosen transports written into its script.
// Transports and rounds run strictly in turn, which lets the native side keep a single g_written.
// Only the transfer lies between the two clock readings; the checks and log messages fall outside.
// check() looks at the length and the last byte, (52428800 - 1) % 251 = 170. The random upload is
// filled in 65536-byte steps because getRandomValues refuses more per call. Without the
// extension's function on window, that transport is dropped.
std::string page(int port) {
    return R"(<!doctype html><meta charset="utf-8"><script>
const SIZE = )" +
           std::to_string(k_size) + R"(, ROUNDS = )" + std::to_string(k_rounds) + R"(;
const LOOPBACK = 'http://127.0.0.1:)" +
           std::to_string(port) + R"(';
const ONLY = ')" +
           only() + R"('.split(',');
const handler = window.webkit.messageHandlers.proto;
const move = window.__zorvu_bytes__;
const moved = (method, path, body) => new Promise((resolve, reject) =>
  move(method, path, '', body, ArrayBuffer, (status, value) => (status === 200 ? resolve(value) : reject(value))));
const ask = (message) => handler.postMessage(message);
const bytes = new Uint8Array(SIZE);
for (let i = 0; i < SIZE; i += 65536) crypto.getRandomValues(bytes.subarray(i, Math.min(SIZE, i + 65536)));
const check = (buffer) => buffer.byteLength === SIZE && new Uint8Array(buffer)[SIZE - 1] === )" +
           std::to_string((k_size - 1) % 251) + R"(;
const transports = {
  scheme: {
    read: async () => (await fetch('/blob')).arrayBuffer(),
    write: async () => { await (await fetch('/sink', { method: 'POST', body: bytes })).text(); },
  },
  message: {
    read: () => ask({ op: 'read' }),
    write: () => ask({ op: 'write', body: bytes }),
  },
  loopback: {
    read: async () => (await fetch(LOOPBACK + '/blob')).arrayBuffer(),
    write: async () => { await (await fetch(LOOPBACK + '/sink', { method: 'POST', body: bytes })).text(); },
  },
  extension: {
    read: () => moved('GET', '/blob', null),
    write: () => moved('POST', '/sink', bytes),
  },
};
if (typeof move !== 'function') delete transports.extension;
async function run() {
  const results = {};
  for (const [name, t] of Object.entries(transports).filter(([n]) => ONLY.includes(n))) {
    const reads = [], writes = [];
    let ok = true;
    for (let round = 0; round < ROUNDS; round += 1) {
      let start = performance.now();
      const buffer = await t.read();
      reads.push(performance.now() - start);
      if (round === 0) await ask({ op: 'log', text: name + ' first read ' + reads[0] });
      ok = ok && check(buffer);
      start = performance.now();
      await t.write();
      writes.push(performance.now() - start);
      ok = ok && (await ask({ op: 'written' })) === SIZE;
    }
    results[name] = { reads, writes, ok };
    await ask({ op: 'log', text: name + ' ' + JSON.stringify(results[name]) });
  }
  return results;
}
run().then((r) => ask({ op: 'report', text: JSON.stringify(r) }),
           (e) => ask({ op: 'report', text: JSON.stringify({ error: String(e) }) }));
</script>)";
}

// The bytes are borrowed, not copied, so data has to outlive the request's reading of the stream.
// Callers pass g_bytes or static storage for that reason. The two unrefs give up only this
// function's own references.
void finish_bytes(WebKitURISchemeRequest* request, const void* data, std::size_t size, const char* type) {
    GBytes* bytes = g_bytes_new_static(data, size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The state of one upload while its body is read asynchronously. It is passed along from read to
// callback and deleted by the callback that sees the end; it holds a reference to the request and
// owns the body stream.
struct upload {
    WebKitURISchemeRequest* request;
    GInputStream* body;
    // The spare byte keeps a body of exactly k_size from filling the buffer, which would double it
    // to about 100 MiB just to discover the end of the stream.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(k_size + 1);
    std::size_t used = 0;
};

void read_upload(upload* u);

// Alternates with read_upload until a read gives no more bytes. Zero (the end) and a negative
// count (an error) both finish the upload with what has arrived, so a failure shows up as a short
// g_written.
void on_upload_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* u = static_cast<upload*>(data);
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    if (n > 0) {
        u->used += static_cast<std::size_t>(n);
        // Growing here is possible because no read is pending that still points into the old
        // storage. It also keeps the next read from asking for zero bytes, which would look like
        // the end.
        if (u->used == u->bytes.size()) u->bytes.resize(u->bytes.size() * 2);
        return read_upload(u);
    }
    g_written = u->used;
    static const char ok[] = "ok";
    finish_bytes(u->request, ok, 2, "text/plain");
    g_object_unref(u->request);
    g_object_unref(u->body);
    delete u;
}

void read_upload(upload* u) {
    g_input_stream_read_async(u->body, u->bytes.data() + u->used, u->bytes.size() - u->used, G_PRIORITY_DEFAULT,
                              nullptr, on_upload_read, u);
}

// Runs on the main loop for every request on the custom scheme; any path other than /blob and
// /sink gets the page itself.
void on_scheme(WebKitURISchemeRequest* request, gpointer port) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/blob") return finish_bytes(request, g_bytes.data(), g_bytes.size(), "application/octet-stream");
    if (path == "/sink") {
        auto* u = new upload{request, webkit_uri_scheme_request_get_http_body(request)};
        // The answer is given after this handler has returned, so the request needs a reference of
        // its own until on_upload_read drops it.
        g_object_ref(request);
        // Without a body stream there is nothing to read, so the request is answered at once with
        // a count of zero.
        if (!u->body) {
            g_written = 0;
            static const char ok[] = "ok";
            finish_bytes(request, ok, 2, "text/plain");
            g_object_unref(request);
            delete u;
            return;
        }
        return read_upload(u);
    }
    // Static because finish_bytes only borrows the text and the web view reads it after this
    // function returns.
    static std::string text;
    text = page(GPOINTER_TO_INT(port));
    finish_bytes(request, text.data(), text.size(), "text/html");
}

// Answers the script's postMessage calls by their op. Each branch sets answer, null where there is
// nothing to say, since the script awaits a reply to every message. TRUE tells WebKit that the
// reply has been dealt with here.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* op_value = jsc_value_object_get_property(value, "op");
    const std::string op = jsc_value_is_string(op_value) ? jsc_value_to_string(op_value) : "";
    g_object_unref(op_value);
    JSCValue* answer = nullptr;
    if (op == "read") {
        // The bytes are lent to the reply, not copied here.
        answer = jsc_value_new_array_buffer(context, g_bytes.data(), g_bytes.size(), nullptr, nullptr);
    } else if (op == "write") {
        JSCValue* body = jsc_value_object_get_property(value, "body");
        gsize size = 0;
        // The array's data belongs to the script engine. The copy is made before the reply, so its
        // cost is part of the write time the page measures.
        if (jsc_value_is_typed_array(body)) {
            const auto* data = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(body, &size));
            std::vector<std::uint8_t> copy(data, data + size); // the native side keeps its own
            g_written = copy.size();
        }
        g_object_unref(body);
        answer = jsc_value_new_null(context);
    } else if (op == "written") {
        answer = jsc_value_new_number(context, static_cast<double>(g_written));
        // Cleared once read, so that a later write which delivers nothing cannot pass on the
        // previous round's count.
        g_written = 0;
    } else if (op == "log") {
        JSCValue* text = jsc_value_object_get_property(value, "text");
        gchar* s = jsc_value_to_string(text);
        std::fprintf(stderr, "%s\n", s);
        g_free(s);
        g_object_unref(text);
        answer = jsc_value_new_null(context);
    } else if (op == "report") {
        JSCValue* text = jsc_value_object_get_property(value, "text");
        gchar* s = jsc_value_to_string(text);
        // Copied into a string of the program's own before the GLib text is freed; main's loop
        // stops once it sees a value here.
        g_report = s;
        g_free(s);
        g_object_unref(text);
        answer = jsc_value_new_null(context);
    } else {
        answer = jsc_value_new_null(context);
    }
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

// The byte channel's messages, answered as the program answers them: a
// read's bytes into the call's sink behind their length, a write's read from
// the body's pipe into a buffer of the native side; on a thread of their
// own, since the web process reads and writes its ends meanwhile, then the
// reply on the main loop.
void reply_after(WebKitUserMessage* message, std::function<void()> work) {
    // Keeps the message alive past the signal handler, until the idle callback has replied and
    // drops the reference.
    g_object_ref(message);
    // The pipes hold far less than 50 MiB, so the work blocks until the web process takes or
    // supplies the rest. On the main loop that would stall the whole program.
    std::thread([message, work = std::move(work)] {
        work();
        // Brings the reply back to the main loop, where the WebKit calls belong. G_SOURCE_REMOVE
        // makes the callback run once.
        g_idle_add(
            [](gpointer m) {
                auto* msg = static_cast<WebKitUserMessage*>(m);
                namespace channel = shell::gtk::byte_channel;
                webkit_user_message_send_reply(
                    msg,
                    webkit_user_message_new(channel::k_message, g_variant_new(channel::k_reply_type, 200u, "", -1)));
                g_object_unref(msg);
                return G_SOURCE_REMOVE;
            },
            message);
    }).detach();
}

// Messages under another name return FALSE and are left to WebKit's default handling.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer) {
    namespace channel = shell::gtk::byte_channel;
    if (std::strcmp(webkit_user_message_get_name(message), channel::k_message) != 0) return FALSE;
    const gchar *method = nullptr, *path = nullptr, *key = nullptr;
    gint32 body_index = -1, sink_index = -1;
    gint64 body_size = -1;
    // The three strings are borrowed from the message's parameters, so they are used here and not
    // handed to the thread. The h values are positions in the descriptor list, not descriptors.
    g_variant_get(webkit_user_message_get_parameters(message), "(&s&s&shhx)", &method, &path, &key, &body_index,
                  &sink_index, &body_size);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    // g_unix_fd_list_get returns a duplicate, so the thread that uses it must close it, whatever
    // happens to the message's own list.
    const int sink = fds && sink_index >= 0 ? g_unix_fd_list_get(fds, sink_index, nullptr) : -1;
    if (std::strcmp(path, "/blob") == 0) {
        reply_after(message, [sink] {
            shell::write_sink_answer(sink, std::span<const std::uint8_t>(g_bytes.data(), g_bytes.size()));
            ::close(sink);
        });
        return TRUE;
    }
    // Any path but /blob counts as a write. Clearing the count first means that a missing or
    // incomplete body leaves it at 0.
    g_written = 0;
    const int body = fds && body_index >= 0 ? g_unix_fd_list_get(fds, body_index, nullptr) : -1;
    reply_after(message, [sink, body, body_size] {
        if (body >= 0 && body_size >= 0) {
            auto bytes = shell::make_byte_buffer(static_cast<std::size_t>(body_size));
            // The count is set only when the whole announced size has arrived, and before the
            // empty answer below goes into the sink.
            if (shell::read_stream_exactly(body, bytes.data(), bytes.size()) == 0) g_written = bytes.size();
            ::close(body);
        }
        shell::start_sink_answer(sink, 0);
        ::close(sink);
    });
    return TRUE;
}

// Sorts its own copy. Five values give the third, an even count gives the upper of the middle two,
// and no values give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The yardstick for the "x copy" columns. The process id in the folder's name keeps concurrent
// runs apart, and the inner block closes a.bin so that all its bytes are written out before the
// first copy.
double kernel_copy_ms() {
    const auto dir = std::filesystem::temp_directory_path() / ("zorvu-transport-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir / "a.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(g_bytes.data()), static_cast<std::streamsize>(g_bytes.size()));
    }
    std::vector<double> times;
    for (int i = 0; i < k_rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::filesystem::copy_file(dir / "a.bin", dir / "b.bin", std::filesystem::copy_options::overwrite_existing);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::filesystem::remove_all(dir);
    return median(times);
}

} // namespace

// Exits with 2 without a display, 1 when the page gives no report or reports an error, and 0
// otherwise. The order matters: the bytes exist before the endpoint can serve them, and the
// endpoint's port is known before the scheme handler builds the page.
int main() {
    if (!gtk_init_check(nullptr, nullptr)) return std::fprintf(stderr, "no display\n"), 2;
    g_bytes.resize(k_size);
    // The pattern repeats every 251 bytes, which does not divide block sizes such as 65536
    // (remainder 25), so data shifted by a block differs from the original.
    for (std::size_t i = 0; i < k_size; ++i) g_bytes[i] = static_cast<std::uint8_t>(i % 251);
    loopback_endpoint endpoint;

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // The program's extension, where the program would look for it.
    const auto extensions = std::filesystem::read_symlink("/proc/self/exe").parent_path() / ZORVU_WEB_EXTENSION_DIR;
    webkit_web_context_set_web_extensions_directory(context, extensions.c_str());
    // The port travels as the handler's user data, packed into the pointer itself, so nothing has
    // to be allocated or freed.
    webkit_web_context_register_uri_scheme(context, "proto", on_scheme, GINT_TO_POINTER(endpoint.port()), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "proto");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "proto");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "proto", nullptr);
    // The detail after "::" has to be the handler name registered above, which is also the name
    // the script uses under messageHandlers.
    g_signal_connect(content, "script-message-with-reply-received::proto", G_CALLBACK(on_message), nullptr);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "proto://localhost/");

    // Every answer to the page except the loopback ones depends on this loop running. The deadline
    // is looked at between iterations.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!g_report && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    if (!g_report) return std::fprintf(stderr, "the page gave no figures\n"), 1;

    // Measured after the page has finished, so the copy and the transfers do not compete.
    const double kernel = kernel_copy_ms();
    std::printf("50 MiB between a WebKit page and memory, median of %d rounds; kernel copy of a file %.1f ms\n",
                k_rounds, kernel);
    std::printf("  %-10s %12s %8s %12s %8s  %s\n", "transport", "read ms", "x copy", "write ms", "x copy", "bytes");
    // The report is small JSON of known shape: take the numbers by name.
    const std::string& r = *g_report;
    if (r.find("\"error\"") != std::string::npos) return std::fprintf(stderr, "page: %s\n", r.c_str()), 1;
    for (const char* name : {"scheme", "message", "loopback", "extension"}) {
        const auto at = r.find(std::string("\"") + name + "\"");
        // A transport that was not chosen, or whose extension was not loaded, has no entry and
        // gets no row.
        if (at == std::string::npos) continue;
        auto numbers = [&](const char* key) {
            std::vector<double> out;
            // Searches from this transport's entry onwards. The 4 covers two quotes, the colon and
            // the bracket: for "reads":[12.5,13] p moves 9 characters to the 1, stod uses 4, the
            // comma is skipped, and 13 is read before the closing bracket ends the loop.
            auto p = r.find(std::string("\"") + key + "\":[", at) + std::strlen(key) + 4;
            while (r[p] != ']') {
                std::size_t used = 0;
                out.push_back(std::stod(r.substr(p), &used));
                p += used;
                if (r[p] == ',') ++p;
            }
            return out;
        };
        const double read = median(numbers("reads"));
        const double write = median(numbers("writes"));
        // The entry holds no nested object, so the first closing brace ends it. If its own ok is
        // false, the search finds a later transport's true or npos, both beyond that brace.
        const bool ok = r.find("\"ok\":true", at) < r.find('}', at);
        std::printf("  %-10s %12.1f %8.1f %12.1f %8.1f  %s\n", name, read, read / kernel, write, write / kernel,
                    ok ? "identical" : "WRONG");
    }
    return 0;
}
