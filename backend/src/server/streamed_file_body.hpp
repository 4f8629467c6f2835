#pragma once

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorvu {

// A response body streamed from a file in 256 KiB pieces. Beast's own file
// body reads 4 KiB at a time, which keeps large downloads far below what
// TLS on loopback can carry.
struct streamed_file_body {
  using value_type = boost::beast::file;
  static std::uint64_t size(const value_type& f) {
    boost::beast::error_code ec;
    return f.size(ec);
  }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(boost::beast::http::header<isRequest, Fields>&, value_type& file) : m_file(file) {}
    void init(boost::beast::error_code& ec) {
      m_remaining = m_file.size(ec);
      if (!ec) m_file.seek(0, ec);
    }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      if (m_remaining == 0) {
        ec = {};
        return boost::none;
      }
      auto want = std::size_t(std::min<std::uint64_t>(m_remaining, chunk));
      auto n = m_file.read(m_buf.get(), want, ec);
      if (ec) return boost::none;
      if (n == 0) {
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      m_remaining -= n;
      return {{const_buffers_type(m_buf.get(), n), m_remaining > 0}};
    }

   private:
    static constexpr std::size_t chunk = 256 * 1024;
    value_type& m_file;
    std::uint64_t m_remaining = 0;
    std::unique_ptr<char[]> m_buf{new char[chunk]};
  };
};

}  // namespace zorvu

namespace zorvu {

// A request body written to a file through a 1 MiB buffer, so a large
// upload costs a few dozen writes instead of one per TLS record.
struct buffered_upload_body {
  struct value_type {
    boost::beast::file file;
    std::uint64_t written = 0;
    // Digests taken while writing: MD5 for the ETag, SHA-256 when asked for.
    std::shared_ptr<EVP_MD_CTX> md5{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::shared_ptr<EVP_MD_CTX> sha256{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    bool want_sha256 = false;
    std::string md5_hex() const { return final_hex(md5.get()); }
    std::string sha256_hex() const { return want_sha256 ? final_hex(sha256.get()) : std::string(); }
    static std::string final_hex(EVP_MD_CTX* ctx) {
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
    void open(const char* path, boost::beast::error_code& ec) { file.open(path, boost::beast::file_mode::write_new, ec); }
    bool is_open() const { return file.is_open(); }
    void close() {
      boost::beast::error_code ec;
      file.close(ec);
    }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : m_body(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) {
      m_buf.reserve(capacity);
      EVP_DigestInit_ex(m_body.md5.get(), EVP_md5(), nullptr);
      if (m_body.want_sha256) EVP_DigestInit_ex(m_body.sha256.get(), EVP_sha256(), nullptr);
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t total = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b = *it;
        auto p = static_cast<const char*>(b.data());
        m_buf.insert(m_buf.end(), p, p + b.size());
        total += b.size();
        if (m_buf.size() >= capacity && !flush(ec)) return total;
      }
      ec = {};
      return total;
    }
    void finish(boost::beast::error_code& ec) {
      ec = {};
      flush(ec);
    }

   private:
    bool flush(boost::beast::error_code& ec) {
      EVP_DigestUpdate(m_body.md5.get(), m_buf.data(), m_buf.size());
      if (m_body.want_sha256) EVP_DigestUpdate(m_body.sha256.get(), m_buf.data(), m_buf.size());
      std::size_t off = 0;
      while (off < m_buf.size()) {
        auto n = m_body.file.write(m_buf.data() + off, m_buf.size() - off, ec);
        if (ec) return false;
        off += n;
      }
      m_body.written += m_buf.size();
      m_buf.clear();
      return true;
    }
    static constexpr std::size_t capacity = 1024 * 1024;
    value_type& m_body;
    std::vector<char> m_buf;
  };
};

}  // namespace zorvu
