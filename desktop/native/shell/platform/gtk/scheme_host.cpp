// The app scheme's requests: each from the window whose view asked, its
// body read whole first without blocking the loop, answered by the window's
// host (as byte_channel_host.cpp answers the byte channel's).
#include "shell/platform/gtk/gtk_backend.hpp"

#include "shell/ground/byte_buffer.hpp"
#include "shell/platform/gtk/quirks.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace shell::gtk {

namespace {

void fail_scheme_request(WebKitURISchemeRequest* request, const char* why) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, why);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

// A request's whole body, read straight into the buffer that becomes the
// request's body, in large reads (a body may be a whole file); then `done`
// has it. A failed read fails the request.
struct body_read {
    using done_fn = std::function<void(WebKitURISchemeRequest*, std::vector<std::uint8_t>)>;

    gobject_ptr<WebKitURISchemeRequest> request;
    gobject_ptr<GInputStream> body;
    done_fn done;
    std::vector<std::uint8_t> bytes;
    std::size_t used = 0;

    static void start(WebKitURISchemeRequest* request, gobject_ptr<GInputStream> body, done_fn done) {
        auto p = std::make_unique<body_read>();
        p->request = gobject_ptr<WebKitURISchemeRequest>::share(request);
        p->body = std::move(body);
        p->done = std::move(done);
        // Room for the announced length and one byte more, so that the read
        // that finds the end needs no growth.
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
            if (const goffset length = soup_message_headers_get_content_length(headers); length > 0)
                p->bytes = make_byte_buffer(static_cast<std::size_t>(length) + 1);
        read_more(std::move(p));
    }

    static void read_more(std::unique_ptr<body_read> p) {
        if (p->used == p->bytes.size())
            grow_byte_buffer(p->bytes, std::max<std::size_t>(p->bytes.size() * 2, 64 * 1024));
        body_read* raw = p.release();
        g_input_stream_read_async(raw->body.get(), raw->bytes.data() + raw->used, raw->bytes.size() - raw->used,
                                  G_PRIORITY_DEFAULT, nullptr, on_read, raw);
    }

    static void on_read(GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<body_read> p(static_cast<body_read*>(data));
        gerror_ptr err;
        const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, err.out());
        if (n < 0) return fail_scheme_request(p->request.get(), err.message().c_str());
        if (n > 0) {
            p->used += static_cast<std::size_t>(n);
            return read_more(std::move(p));
        }
        p->bytes.resize(p->used);
        p->done(p->request.get(), std::move(p->bytes));
    }
};

} // namespace

window_host* gtk_platform::host_of(WebKitWebView* view) const {
    const auto it = m_views.find(view);
    return it == m_views.end() ? nullptr : it->second->host();
}

void gtk_platform::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_) {
    auto* self = static_cast<gtk_platform*>(self_);
    window_host* host = self->host_of(webkit_uri_scheme_request_get_web_view(request));
    if (!host) return fail_scheme_request(request, "no such view");
    const gchar* method = webkit_uri_scheme_request_get_http_method(request);
    auto body = gobject_ptr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!body || !method || std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0)
        return self->answer_scheme_request(request, host, std::nullopt);
    body_read::start(request, std::move(body),
                     [self](WebKitURISchemeRequest* request, std::vector<std::uint8_t> bytes) {
                         // The window may have gone while its body came.
                         window_host* host = self->host_of(webkit_uri_scheme_request_get_web_view(request));
                         if (!host) return fail_scheme_request(request, "no such view");
                         self->answer_scheme_request(request, host, std::move(bytes));
                     });
}

void gtk_platform::answer_scheme_request(WebKitURISchemeRequest* request, window_host* host,
                                         std::optional<std::vector<std::uint8_t>> body) {
    scheme_request req;
    const gchar* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.uri = webkit_uri_scheme_request_get_uri(request);
    req.body = std::move(body);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
                static_cast<scheme_request*>(out)->headers.emplace_back(name, value);
            },
            &req);
    auto held = gobject_ptr<WebKitURISchemeRequest>::share(request);
    host->on_scheme_request(
        std::move(req), [held](scheme_response response) { finish_scheme_request(held.get(), std::move(response)); });
}

} // namespace shell::gtk
