#pragma once

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <utility>

namespace zorvu {

// A response body streamed from a file in 256 KiB pieces: `length` bytes
// from `offset` (the whole file, or one byte range of it). Beast's own file
// body reads 4 KiB at a time, which keeps large downloads far below what
// TLS on loopback can carry.
struct streamed_file_body {
    struct value_type {
        boost::beast::file file;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    static std::uint64_t size(const value_type& v) { return v.length; }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& body) : m_file(body.file), m_body(body) {}
        void init(boost::beast::error_code& ec) {
            m_remaining = m_body.length;
            m_file.seek(m_body.offset, ec);
        }
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            if (m_remaining == 0) {
                ec = {};
                return boost::none;
            }
            auto want = std::size_t(std::min<std::uint64_t>(m_remaining, k_chunk));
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
        static constexpr std::size_t k_chunk = 256 * 1024;
        boost::beast::file& m_file;
        const value_type& m_body;
        std::uint64_t m_remaining = 0;
        std::unique_ptr<char[]> m_buf{new char[k_chunk]};
    };
};

} // namespace zorvu
