#pragma once

#include "http/message.hpp"
#include "server/piece_pool.hpp"
#include "storage/checksums.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file.hpp>

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvu {

// An object upload's body on its way to a file. The session reads into
// pieces; each full piece goes to the disk pool, where one task takes its
// MD5 (for the ETag), one its SHA-256 (when the client declared one), one
// the CRC or SHA-1 a checksum header declared (when there is one) and one
// writes it, while the session reads the next piece. At most
// k_pieces_in_flight pieces exist per upload: a client that sends faster than
// the disk takes it waits for a piece instead of growing the memory. The
// pieces come from the server's piece_pool and go back to it.
//
// Every member is called on the session's executor, and every handler
// given to it runs there.
class upload_sink : public std::enable_shared_from_this<upload_sink> {
public:
    // The size of the pieces of the server's pool (a test may pool others).
    static constexpr std::size_t k_piece_size = 1024 * 1024;
    static constexpr std::size_t k_pieces_in_flight = 4;

    upload_sink(boost::asio::any_io_executor session, boost::asio::thread_pool& pool, piece_pool& pieces,
                storage::upload_digests digests);
    ~upload_sink();
    upload_sink(const upload_sink&) = delete;
    upload_sink& operator=(const upload_sink&) = delete;
    void open(const std::filesystem::path& file, boost::beast::error_code& ec);

    // Room to read the next bytes into; empty while every piece is in flight.
    boost::asio::mutable_buffer space();
    // `n` bytes were read into space(); a piece that is full goes to the pool.
    void commit(std::size_t n);
    // Calls `next` once space() has room again.
    void when_space(std::function<void()> next);
    // Hands over the last piece and calls `done` once every byte is written
    // and the file is closed, with the first write error if there was one.
    void finish(std::function<void(boost::beast::error_code)> done);

    // After finish: the bytes received and their digests in lower-case hex
    // (sha256_hex is empty when it was not asked for), and the bytes of the
    // extra checksum (empty without one).
    std::uint64_t size() const { return m_received; }
    const std::string& md5_hex() const { return m_md5_hex; }
    const std::string& sha256_hex() const { return m_sha256_hex; }
    const std::string& checksum() const { return m_checksum_bytes; }

private:
    struct piece {
        piece_pool::piece bytes;
        std::size_t size = 0;
        int tasks_left = 0; // counted on the session's executor
    };
    void send();
    void task_done(const std::shared_ptr<piece>& p, boost::beast::error_code ec);
    void release(piece& p);
    void complete();

    boost::asio::any_io_executor m_session;
    piece_pool& m_piece_pool;
    boost::asio::strand<boost::asio::thread_pool::executor_type> m_md5_strand;
    boost::asio::strand<boost::asio::thread_pool::executor_type> m_sha256_strand;
    boost::asio::strand<boost::asio::thread_pool::executor_type> m_checksum_strand;
    boost::asio::strand<boost::asio::thread_pool::executor_type> m_writer;
    bool m_want_sha256;
    // Each touched only on its own strand: m_md5, m_sha256, m_checksum, and the file.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_md5{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_sha256{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::optional<storage::running_checksum> m_checksum;
    boost::beast::file m_file;
    bool m_write_failed = false;
    // Touched only on the session's executor.
    std::vector<piece_pool::piece> m_spare;
    std::shared_ptr<piece> m_current;
    std::size_t m_pieces = 0; // allocated, at most k_pieces_in_flight
    std::size_t m_busy = 0;   // with the pool
    std::uint64_t m_received = 0;
    boost::beast::error_code m_error;
    std::function<void()> m_on_space;
    std::function<void(boost::beast::error_code)> m_on_done;
    bool m_finishing = false;
    std::string m_md5_hex;
    std::string m_sha256_hex;
    std::string m_checksum_bytes;
};

// What the handlers learn of an upload's body once the sink has it whole:
// its size and digests.
void take_digests(const upload_sink& sink, api_request& request);

} // namespace zorvu
