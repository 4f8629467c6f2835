/*
 * Writes an upload's body to a file and digests it on pool threads while the session goes on
 * reading. The session opens the file, then alternates space() and commit(); when space() is empty
 * it waits through when_space(), and it calls finish() once at the end. A full piece is shared by
 * several tasks, and each reports back through task_done() on the session's executor. The last
 * report frees the piece's buffer for reuse and wakes whoever waits. Digests are filled in by
 * complete(), just before the finish callback runs.
 */
#include "server/upload_sink.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace zorvu {

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

// Ends the digest, so it is called once per context. Each byte gives two digits, high half first:
// 175 is 10 and 15, hence "af".
std::string final_hex(EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s += hex[out[i] >> 4];
        s += hex[out[i] & 15];
    }
    return s;
}

} // namespace

// A strand runs its tasks one at a time in posting order, so each digest and the file see the
// pieces in body order, while the separate strands let them work side by side.
upload_sink::upload_sink(net::any_io_executor session, net::thread_pool& pool, piece_pool& pieces,
                         storage::upload_digests digests)
    : m_session(std::move(session)),
      m_piece_pool(pieces),
      m_md5_strand(net::make_strand(pool.get_executor())),
      m_sha256_strand(net::make_strand(pool.get_executor())),
      m_checksum_strand(net::make_strand(pool.get_executor())),
      m_writer(net::make_strand(pool.get_executor())),
      m_want_sha256(digests.sha256) {
    EVP_DigestInit_ex(m_md5.get(), EVP_md5(), nullptr);
    if (m_want_sha256) EVP_DigestInit_ex(m_sha256.get(), EVP_sha256(), nullptr);
    if (digests.extra != storage::checksum_algorithm::none) m_checksum.emplace(digests.extra);
}

upload_sink::~upload_sink() {
    // Pieces with the pool keep the sink alive: what is left is here.
    if (m_current) m_piece_pool.give(std::move(m_current->bytes));
    for (auto& bytes : m_spare) m_piece_pool.give(std::move(bytes));
}

void upload_sink::open(const std::filesystem::path& file, beast::error_code& ec) {
    // write_new fails when the file already exists, so an upload cannot overwrite one.
    m_file.open(file.c_str(), beast::file_mode::write_new, ec);
}

// Goes on filling the current piece, then reuses a spare, and takes a new one from the pool only
// below the limit. With 1 MiB pieces and 300 KiB already in the current one, it returns the
// remaining 724 KiB.
net::mutable_buffer upload_sink::space() {
    if (!m_current) {
        if (m_spare.empty()) {
            if (m_pieces == k_pieces_in_flight) return {};
            m_spare.push_back(m_piece_pool.take());
            ++m_pieces;
        }
        m_current = std::make_shared<piece>();
        m_current->bytes = std::move(m_spare.back());
        m_spare.pop_back();
    }
    return {m_current->bytes.get() + m_current->size, m_piece_pool.piece_size() - m_current->size};
}

// Needs a preceding space() that returned room, and n no larger than that room.
void upload_sink::commit(std::size_t n) {
    m_current->size += n;
    m_received += n;
    if (m_current->size == m_piece_pool.piece_size()) send();
}

void upload_sink::when_space(std::function<void()> next) {
    if (m_current || m_spare.size() > 0 || m_pieces < k_pieces_in_flight) {
        // Posted rather than called, so next does not run inside the caller's own frame.
        net::post(m_session, std::move(next));
        return;
    }
    // There is one slot: a second call before the first is answered replaces it.
    m_on_space = std::move(next);
}

void upload_sink::finish(std::function<void(beast::error_code)> done) {
    m_on_done = std::move(done);
    m_finishing = true;
    if (m_current && m_current->size > 0) {
        send();
    } else if (m_current) {
        release(*m_current);
        m_current.reset();
    }
    // With nothing in flight, as for an empty body, no task_done() is left to trigger the end, so
    // it is posted here.
    if (m_busy == 0) net::post(m_session, [self = shared_from_this()] { self->complete(); });
}

void upload_sink::send() {
    auto p = std::move(m_current);
    // The digest and the write make 2; SHA-256 and the extra checksum add one each, up to 4. Set
    // before posting, since tasks may start at once.
    p->tasks_left = 2 + int(m_want_sha256) + int(m_checksum.has_value());
    ++m_busy;
    auto self = shared_from_this();
    net::post(m_md5_strand, [self, p] {
        EVP_DigestUpdate(self->m_md5.get(), p->bytes.get(), p->size);
        self->task_done(p, {});
    });
    if (m_want_sha256)
        net::post(m_sha256_strand, [self, p] {
            EVP_DigestUpdate(self->m_sha256.get(), p->bytes.get(), p->size);
            self->task_done(p, {});
        });
    if (m_checksum)
        net::post(m_checksum_strand, [self, p] {
            self->m_checksum->update(p->bytes.get(), p->size);
            self->task_done(p, {});
        });
    net::post(m_writer, [self, p] {
        beast::error_code ec;
        // After a failed write the rest is only digested: the upload fails anyway.
        for (std::size_t off = 0; off < p->size && !self->m_write_failed;) {
            off += self->m_file.write(p->bytes.get() + off, p->size - off, ec);
            if (ec) self->m_write_failed = true;
        }
        self->task_done(p, ec);
    });
}

void upload_sink::task_done(const std::shared_ptr<piece>& p, beast::error_code ec) {
    // Counters, spares and the error change only after this hop to the session's executor, so they
    // need no lock.
    net::post(m_session, [self = shared_from_this(), p, ec] {
        if (ec && !self->m_error) self->m_error = ec;
        if (--p->tasks_left > 0) return;
        // The buffer goes back to the spares before next() runs, so that its call to space() finds
        // room.
        self->release(*p);
        --self->m_busy;
        if (self->m_finishing) {
            if (self->m_busy == 0) self->complete();
        } else if (auto next = std::exchange(self->m_on_space, nullptr)) {
            next();
        }
    });
}

void upload_sink::release(piece& p) {
    p.size = 0;
    m_spare.push_back(std::move(p.bytes));
}

// Runs with m_busy at 0, when no strand still uses the file or the digest contexts. An error from
// closing the file fails the upload too, unless an earlier one is already kept.
void upload_sink::complete() {
    beast::error_code ec;
    m_file.close(ec);
    if (ec && !m_error) m_error = ec;
    m_md5_hex = final_hex(m_md5.get());
    if (m_want_sha256) m_sha256_hex = final_hex(m_sha256.get());
    if (m_checksum) m_checksum_bytes = m_checksum->final_bytes();
    // Emptying m_on_done first means the sink no longer holds what the callback captured.
    if (auto done = std::exchange(m_on_done, nullptr)) done(m_error);
}

// Call it once finish() has reported: until then the digests are empty strings.
void take_digests(const upload_sink& sink, api_request& request) {
    request.body_size = sink.size();
    request.body_md5_hex = sink.md5_hex();
    request.body_sha256_hex = sink.sha256_hex();
    request.body_checksum = sink.checksum();
}

} // namespace zorvu
