// Raw HTTP/1.1 requests, read and answered as the server's session reads
// and answers them: the header with its limit, the query, the WebSocket
// upgrade check, armed faults, an object upload streamed to a file or a JSON
// body with its limit, then the handler. Several requests in one input are a
// pipeline on one connection; reading stops where the session would close it.
//
// Placeholders (support.hpp) in the target, a header value or a JSON body
// name the seeded accounts (replaced after reading, so that lengths in the
// input stay as they are); "Signature=@SIGNATURE@" in an object store request
// is replaced by a valid signature of the request as sent.
#include "support.hpp"

#include "crypto/encoding.hpp"
#include "realtime/upgrade.hpp"
#include "server/streamed_file_body.hpp"
#include "server/upload_sink.hpp"
#include "storage/upload.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

using namespace zorvu;
namespace beast = boost::beast;
namespace net = boost::asio;

namespace {

// The session's limits.
constexpr std::size_t header_limit = 16 * 1024;
constexpr std::uint64_t json_body_limit = 1024 * 1024;
constexpr std::uint64_t object_body_limit = 64ull * 1024 * 1024;
constexpr int most_requests = 8;

// Feeds the parser what is left of the input; false when the message is not
// complete (the session would wait for more, then time out) or malformed.
template <class Parser>
bool feed(Parser& parser, std::string_view& rest, bool header_only) {
  for (;;) {
    if (header_only ? parser.is_header_done() : parser.is_done()) return true;
    if (rest.empty()) return false;
    beast::error_code ec;
    const auto used = parser.put(net::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    if (ec && ec != bhttp::error::need_more) return false;
    if (used == 0) return false;  // needs more than there is
  }
}

// Answers one request of the pipeline; false when the connection ends.
bool answer_one(fuzz::server_state& state, std::string_view input, std::string_view& rest) {
  bhttp::request_parser<bhttp::empty_body> header;
  header.header_limit(header_limit);
  header.body_limit(object_body_limit);
  if (!feed(header, rest, true)) return false;

  auto& h = header.get();
  const bool body_pending = h.has_content_length() ? header.content_length().value_or(0) > 0 : h.chunked();
  api_request req;
  req.method = h.method();
  req.target = state.substitute(h.target());
  req.path = std::string(http_util::path_of(req.target));
  for (const auto& field : h.base()) req.headers.insert(field.name_string(), state.substitute(field.value()));
  req.peer = "127.0.0.1";
  auto query = http_util::parse_query(http_util::query_of(req.target));
  if (!query) return !body_pending;
  req.query = std::move(*query);
  state.sign(req);

  if (beast::websocket::is_upgrade(h)) {
    std::lock_guard lock(state.ctx().state_mutex);
    // No socket follows here: the place an accepted upgrade takes is given back.
    if (realtime::check_upgrade(req, state.ctx()).status == bhttp::status::switching_protocols)
      state.ctx().hub.release_socket(req.peer);
    return false;  // a socket from here on, or closed
  }

  std::optional<faults::rule> fault;
  if (req.method != bhttp::verb::options) fault = state.ctx().fault_rules.take(std::string(h.method_string()), req.path);
  if (fault && fault->drop) return false;
  if (fault && fault->status > 0) return !body_pending;

  api_response res;
  if (storage::is_object_upload(req)) {
    {
      std::lock_guard lock(state.ctx().state_mutex);
      if (storage::precheck_upload(req, state.ctx()).status != bhttp::status::continue_) return false;
    }
    // The precheck took only a declared length; the body goes through the
    // session's upload sink, its pieces digested and written on a pool.
    std::uint64_t left = header.content_length().value_or(0);
    req.body_file = state.objects_dir() / "tmp" / (crypto::random_hex(16) + ".part");
    piece_pool pieces{upload_sink::piece_size, upload_sink::pieces_in_flight};
    net::io_context io;
    net::thread_pool disk(1);
    auto sink = std::make_shared<upload_sink>(io.get_executor(), disk, pieces, storage::upload_digests_for(req));
    beast::error_code ec;
    sink->open(req.body_file, ec);
    if (ec) fuzz::fail("cannot open an upload file", ec.message());
    const bool complete = rest.size() >= left;
    std::string_view body = rest.substr(0, std::min<std::uint64_t>(left, rest.size()));
    rest.remove_prefix(body.size());
    bool stored = false;
    beast::error_code written;
    auto busy = net::make_work_guard(io);  // the pool's tasks answer on io
    std::function<void()> next = [&] {
      while (!body.empty()) {
        auto room = sink->space();
        if (room.size() == 0) return sink->when_space(next);
        const auto n = std::min(room.size(), body.size());
        std::memcpy(room.data(), body.data(), n);
        body.remove_prefix(n);
        sink->commit(n);
      }
      sink->finish([&](beast::error_code e) {
        written = e;
        stored = true;
        busy.reset();
      });
    };
    net::post(io, next);
    io.run();
    disk.join();
    if (!stored) fuzz::fail("the upload sink never finished");
    if (complete && !written) {
      req.body_size = sink->size();
      req.body_md5_hex = sink->md5_hex();
      req.body_sha256_hex = sink->sha256_hex();
      req.body_checksum = sink->checksum();
      res = state.dispatch(req);
    }
    std::error_code removed;
    std::filesystem::remove(req.body_file, removed);
    if (!complete) return false;
  } else {
    if (header.content_length() && *header.content_length() > json_body_limit) return false;
    bhttp::request_parser<bhttp::string_body> text(std::move(header));
    text.body_limit(json_body_limit);
    if (!feed(text, rest, false)) return false;
    req.body = state.substitute(text.get().body());
    req.body_size = req.body.size();
    res = state.dispatch(req);
  }
  fuzz::check_answer(state, input, req, res);
  return !res.drop && !res.close && h.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::server_state state;
  state.restore();
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string input = state.substitute(raw);
  std::string_view rest = raw;
  for (int n = 0; n < most_requests && !rest.empty(); ++n)
    if (!answer_one(state, input, rest)) break;
  fuzz::check_untouched(state, input);
  return 0;
}
