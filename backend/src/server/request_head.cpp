#include "server/request_head.hpp"

#include "realtime/upgrade.hpp"
#include "server/refusals.hpp"
#include "storage/upload.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

namespace zorvu {

namespace beast = boost::beast;

namespace {

// Errors of the parser that mean the client sent something that is not
// HTTP (as opposed to a connection that ended or timed out).
bool malformed(beast::error_code ec) {
    using e = bhttp::error;
    for (auto bad : {e::bad_line_ending, e::bad_method, e::bad_target, e::bad_version, e::bad_field, e::bad_value,
                     e::bad_content_length, e::bad_transfer_encoding, e::bad_chunk, e::bad_chunk_extension,
                     e::bad_obs_fold, e::multiple_content_length})
        if (ec == bad) return true;
    return false;
}

// Framing the parser lets through but that leaves the body's length open to
// two readings: more than one Content-Length (even equal ones, or a list),
// or a Transfer-Encoding whose last coding is not chunked.
bool ambiguous_framing(const head_parser& parser) {
    const auto& h = parser.get();
    auto lengths = h.count(bhttp::field::content_length);
    if (lengths > 1) return true;
    if (lengths == 1) {
        auto v = h[bhttp::field::content_length];
        if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return true;
    }
    return h.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked();
}

// A refusal that ends the connection: the rest of the request is not read.
head_decision refused(api_response refusal) {
    head_decision d;
    d.next = head_decision::step::refuse;
    d.refusal = std::move(refusal);
    d.refusal.close = true;
    return d;
}

// The decision for a head the parser gave up on.
head_decision unread_head(const head_parser& parser, beast::error_code ec) {
    const auto path = http_util::path_of(std::string_view(parser.get().target()));
    // A declared length over the largest object: answered without reading it.
    if (ec == bhttp::error::body_limit) return refused(refusals::object_too_large(path));
    if (ec == bhttp::error::header_limit) return refused(refusals::header_too_large(path));
    if (malformed(ec)) return refused(refusals::unreadable_request());
    head_decision d;
    d.next = ec == bhttp::error::end_of_stream ? head_decision::step::close : head_decision::step::fail;
    return d;
}

api_request request_of(const head_parser& parser, const std::string& peer) {
    const auto& h = parser.get();
    api_request r;
    r.method = h.method();
    r.target = std::string(h.target());
    r.path = std::string(http_util::path_of(r.target));
    r.headers = h.base();
    r.peer = peer;
    return r;
}

// Runs a check of the request under the state lock: nullopt when it lets
// the session read on (`go_on`), else its refusal (or `failed()`'s, for a
// check that throws) with the connection closed after it.
template <class Check>
std::optional<api_response> state_check(context& ctx, bhttp::status go_on, Check check, api_response (*failed)()) {
    api_response answer;
    try {
        std::lock_guard lock(ctx.state_mutex);
        answer = check();
    } catch (const std::exception&) {
        answer = failed();
    }
    if (answer.status == go_on) return std::nullopt;
    answer.close = true;
    return answer;
}
} // namespace

head_reader::head_reader() {
    m_parser.header_limit(k_header_limit);
    m_parser.body_limit(storage::k_max_object_size);
}

beast::error_code head_reader::put(beast::flat_buffer& buffer) {
    if (buffer.size() == 0) return bhttp::error::need_more;
    beast::error_code ec;
    auto used = m_parser.put(buffer.data(), ec);
    buffer.consume(used);
    m_bytes += used;
    // Given a whole header at once, the parser bounds its start line and its
    // fields each on their own.
    if (m_parser.is_header_done() && m_bytes > k_header_limit) return bhttp::error::header_limit;
    if (ec != bhttp::error::need_more) return ec;
    // The header has not ended yet, so every byte still in the buffer is of
    // the header too.
    if (m_bytes + buffer.size() >= k_header_limit) return bhttp::error::header_limit;
    m_parser.header_limit(std::uint32_t(k_header_limit - m_bytes));
    return ec;
}

beast::error_code head_reader::end_of_input() const {
    return m_parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
}

head_decision decide_head(const head_parser& parser, beast::error_code ec, const std::string& peer) {
    if (ec) return unread_head(parser, ec);
    if (ambiguous_framing(parser)) return refused(refusals::ambiguous_length());
    const auto& h = parser.get();
    head_decision d;
    d.header_done = true;
    d.keep_alive = h.keep_alive();
    d.body_pending = h.has_content_length() ? parser.content_length().value_or(0) > 0 : h.chunked();
    d.request = request_of(parser, peer);
    auto query = http_util::parse_query(http_util::query_of(d.request.target));
    if (!query) {
        // The body, if one follows, is not read: the connection ends with it.
        d.next = head_decision::step::refuse;
        d.refusal = refusals::malformed_query(d.request.path);
        d.refusal.close = d.body_pending;
        return d;
    }
    d.request.query = std::move(*query);
    d.next = beast::websocket::is_upgrade(h) ? head_decision::step::upgrade : head_decision::step::read_on;
    return d;
}

std::optional<api_response> refuse_declared_body(const head_parser& parser, std::string_view path) {
    // The header's parser took up to the largest object.
    if (!parser.content_length() || *parser.content_length() <= k_json_body_limit) return std::nullopt;
    auto r = refusals::body_too_large(path);
    r.close = true;
    return r;
}

std::optional<api_response> refuse_body(beast::error_code ec, std::string_view path) {
    std::optional<api_response> r;
    if (ec == bhttp::error::body_limit) r = refusals::body_too_large(path);
    else if (malformed(ec)) r = refusals::unreadable_body(path);
    if (r) r->close = true;
    return r;
}

std::optional<api_response> refuse_upload(const api_request& request, context& ctx) {
    return state_check(
        ctx, bhttp::status::continue_, [&] { return storage::precheck_upload(request, ctx); }, refusals::store_failed);
}

std::optional<api_response> refuse_upgrade(const api_request& request, context& ctx) {
    return state_check(
        ctx, bhttp::status::switching_protocols, [&] { return realtime::check_upgrade(request, ctx); },
        refusals::server_failed);
}

std::optional<faults::rule> take_fault(faults& rules, const head_parser& parser, const api_request& request) {
    if (request.method == bhttp::verb::options) return std::nullopt;
    return rules.take(std::string(parser.get().method_string()), request.path);
}

api_response fault_answer(const faults::rule& fault, const api_request& request, bool body_pending) {
    auto r = refusals::injected_fault(request.path, fault);
    r.close = body_pending;
    return r;
}

} // namespace zorvu
