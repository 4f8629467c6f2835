#include "shell/plugins/http/http_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/plugins/http/request.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

namespace shell::plugins {

namespace {

// Exchanges that run at once; more wait for a thread.
constexpr unsigned k_exchange_threads = 4;

// fetch: held to the plug-in's global URL scope ("url" patterns, '*'
// matching any run; deny wins), which admits nothing, and then refused,
// as no client serves it.
void run_fetch(invocation call) {
    auto config = read_arg<nlohmann::json>(call, "clientConfig");
    if (!config) return call.responder.reject(config.err());
    if (!config->is_object() || !config->contains("url") || !(*config)["url"].is_string())
        return call.responder.reject(invalid_args("clientConfig", call.command, "expected {url, method, ...}"),
                                     failure_kind::bad_request);
    const std::string url = (*config)["url"].get<std::string>();
    const scope_values* scope = call.access.global_scope;
    if (!scope || !scope->admits("url", url))
        return call.responder.reject("url not allowed on the configured scope: " + url, failure_kind::refused);
    call.responder.reject("this build has no HTTP client: " + url);
}

// fetch_send, fetch_read_body, fetch_cancel, fetch_cancel_body: no request
// ever has an id.
void run_on_request_id(invocation call) {
    auto rid = read_arg<std::int64_t>(call, "rid");
    if (!rid) return call.responder.reject(rid.err());
    call.responder.reject("no request with id " + std::to_string(*rid));
}

} // namespace

http_plugin::http_plugin() : plugin("http") {
    add_command("fetch", "allow-fetch", run_fetch);
    add_command("fetch_send", "allow-fetch-send", run_on_request_id);
    add_command("fetch_read_body", "allow-fetch-read-body", run_on_request_id);
    add_command("fetch_cancel", "allow-fetch-cancel", run_on_request_id);
    add_command("fetch_cancel_body", "allow-fetch-cancel-body", run_on_request_id);
    add_command("fetch_bytes", "allow-fetch-bytes", &http_plugin::run_fetch_bytes, binary_method::post);
}

// The request's body and the answer's bytes only as bytes, over the binary
// route.
void http_plugin::run_fetch_bytes(invocation call) {
    if (!call.binary_route) return call.responder.reject(binary_route_only(call.command), failure_kind::bad_request);
    binary_body body = call.body ? std::move(*call.body) : binary_body{};
    auto request = http::read_fetch_request(call.args, call.command, body.size(), call.access.command_scopes);
    if (!request) return call.responder.reject(request.err());
    start_exchange(std::move(*request), std::move(body), call.file_answers, std::move(call.answer_sink),
                   std::move(call.responder));
}

http_plugin::~http_plugin() {
    if (m_stop_fd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(m_stop_fd, &one, sizeof one);
    }
    m_pool.reset();
    if (m_stop_fd >= 0) ::close(m_stop_fd);
}

void http_plugin::set_client_options(http::client_options options) {
    std::lock_guard lock(m_mutex);
    m_options = std::move(options);
    m_client.reset();
}

result<std::shared_ptr<const http::tls_client>> http_plugin::client() {
    std::lock_guard lock(m_mutex);
    if (!m_client) {
        auto made = http::tls_client::create(m_options);
        if (!made) return made.take_error();
        m_client = std::move(*made);
    }
    return m_client;
}

void http_plugin::start_exchange(http::fetch_request request, binary_body body, bool answer_in_file,
                                 std::shared_ptr<unique_fd> sink, responder answer) {
    if (!m_pool) {
        m_stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_stop_fd < 0) return answer.reject("cannot start the request: no event file");
        m_pool = std::make_unique<thread_pool>("http-exchange", k_exchange_threads);
    }
    m_pool->spawn([this, request = std::move(request), body = std::move(body), answer_in_file, sink = std::move(sink),
                   r = std::move(answer)]() mutable {
        auto made = client();
        if (!made) return r.reject(made.err().message);
        auto answer = (*made)->exchange(request, body, answer_in_file, m_stop_fd, sink ? sink->get() : -1);
        body = binary_body(); // the page's memory file or pipe closed here, not on the loop
        if (!answer) return r.reject(answer.err().message);
        if (!answer->in_sink) return r.resolve_bytes(std::move(answer->bytes));
        sink->close(); // all of the answer is in: the page's side sees it end
        r.resolve_in_sink();
    });
}

} // namespace shell::plugins
