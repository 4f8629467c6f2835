#pragma once

#include "shell/core/plugin.hpp"
#include "shell/core/thread_pool.hpp"
#include "shell/plugins/http/client.hpp"

#include <memory>
#include <mutex>

namespace shell::plugins {

// HTTP client commands for the pages. `fetch` & co. are held to the
// plug-in's URL scope, which admits nothing, and carry no client: they
// refuse every request. `fetch_bytes` (a binary route) makes one HTTPS
// request to an address its command scope admits and answers with the
// status and the body as bytes; its exchanges run on a pool of the
// plug-in's own, made on the first request.
class http_plugin final : public plugin {
public:
    http_plugin();
    ~http_plugin() override;

    // Replaces the client's settings (a trust store, where to connect, the
    // body limit) for the requests that start from now on. For tests and
    // benchmarks: the program keeps the defaults.
    void set_client_options(http::client_options options);

private:
    void run_fetch_bytes(invocation call);
    void start_exchange(http::fetch_request request, binary_body body, bool answer_in_file,
                        std::shared_ptr<unique_fd> sink, responder answer);
    // The client, made (the trust store loaded) on the first request.
    result<std::shared_ptr<const http::tls_client>> client();

    std::mutex m_mutex;
    http::client_options m_options;
    std::shared_ptr<const http::tls_client> m_client;
    // Readable once the plug-in goes: running exchanges give up.
    int m_stop_fd = -1;
    // Last, so that it is joined first.
    std::unique_ptr<thread_pool> m_pool;
};

} // namespace shell::plugins
