#pragma once

// How the HTTP session reads a request's head and what it makes of it: the
// header's limit counted across reads, the framing it refuses, the request
// the handlers get, the body's limit and an armed fault. No socket and no
// clock: the session does the reading and the writing.
#include "core/context.hpp"
#include "core/faults.hpp"
#include "http/message.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zorvu {

// A request's header, every line of it counted, and a JSON body. (An
// object's body is bounded by storage::k_max_object_size.)
inline constexpr std::size_t k_header_limit = 16 * 1024;
inline constexpr std::uint64_t k_json_body_limit = 1024 * 1024;

using head_parser = bhttp::request_parser<bhttp::empty_body>;

// Reads one request's header from the bytes a connection brings, in
// whatever pieces they come. Beast's parser holds each buffer it is given
// to its header limit on its own and drops the lines it has parsed, so a
// header of many short lines would pass it read by read: the reader counts
// every byte of the header across the reads (those parsed and those still
// waiting for the line they end) and gives the parser what is left of the
// limit.
class head_reader {
public:
    head_reader();

    // Parses what `buffer` holds and consumes what of it the header took:
    // need_more while the header goes on (and for an empty buffer), else
    // success or the parser's error, header_limit once the header reaches it.
    boost::beast::error_code put(boost::beast::flat_buffer& buffer);
    // The connection ended: between requests a normal end (end_of_stream),
    // inside a header a request cut short (partial_message).
    boost::beast::error_code end_of_input() const;

    head_parser& parser() { return m_parser; }

private:
    head_parser m_parser;
    std::size_t m_bytes = 0; // of the header, across the reads
};

// What the session does next with a request whose head the reader gave up
// on (`ec`) or read whole.
struct head_decision {
    enum class step {
        close,   // the connection ended between requests
        fail,    // it failed (timed out, reset, cut short): nobody to answer
        refuse,  // send `refusal`
        upgrade, // hand the connection to a WebSocket session
        read_on, // on to the armed faults, the body and the handler
    };
    step next = step::fail;
    api_response refusal;
    api_request request;       // once the head is read whole and its framing plain
    bool header_done = false;  // the same: else a refusal lingers for the rest
    bool body_pending = false; // a body follows that is not read yet
    bool keep_alive = false;
};
head_decision decide_head(const head_parser& parser, boost::beast::error_code ec, const std::string& peer);

// A JSON body declared longer than k_json_body_limit is refused before any
// of it is read.
std::optional<api_response> refuse_declared_body(const head_parser& parser, std::string_view path);
// Why a JSON body could not be read (too long, not HTTP); nullopt when the
// connection failed and nobody is left to answer.
std::optional<api_response> refuse_body(boost::beast::error_code ec, std::string_view path);

// The state's own checks of a head, made under the state lock before the
// session reads on: an upload's before its body (nullopt for 100 Continue)
// and an upgrade's before the WebSocket (nullopt for 101). The refusal to
// send otherwise, which closes the connection; a check that throws is
// answered as the store's or the server's failure.
std::optional<api_response> refuse_upload(const api_request& request, context& ctx);
std::optional<api_response> refuse_upgrade(const api_request& request, context& ctx);

// Takes the fault armed for this request, if any (OPTIONS gets none).
std::optional<faults::rule> take_fault(faults& rules, const head_parser& parser, const api_request& request);
// What a fault with a status answers instead of the handler.
api_response fault_answer(const faults::rule& fault, const api_request& request, bool body_pending);

} // namespace zorvu
