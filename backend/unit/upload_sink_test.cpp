#include "server/upload_sink.hpp"

#include "crypto/encoding.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

using namespace zorvu;
namespace fs = std::filesystem;
namespace net = boost::asio;

namespace {

std::string md5_hex(const std::string& s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
    return crypto::to_hex(std::string(reinterpret_cast<char*>(out), len));
}

std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 % 251);
    return s;
}

// Bodies go through the sink as the session reads them: into space(),
// committed, waiting for a piece when all are with the pool, then finish().
// Small pieces, so that a short body spans many of them.
struct upload_sink_test : ::testing::Test {
    static constexpr std::size_t k_piece = 64;
    static constexpr std::size_t k_keep = 4;
    fs::path dir = fs::temp_directory_path() / ("zorvu-upload-sink-" + std::to_string(::getpid()));
    net::thread_pool disk{3};
    piece_pool pieces{k_piece, k_keep};

    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override {
        disk.join();
        fs::remove_all(dir);
    }

    struct result {
        boost::beast::error_code ec;
        std::string file, md5, sha256, checksum;
        std::uint64_t size = 0;
    };

    result upload(const std::string& body, storage::upload_digests digests, const std::string& name) {
        net::io_context io;
        auto busy = net::make_work_guard(io);
        auto sink = std::make_shared<upload_sink>(io.get_executor(), disk, pieces, digests);
        auto path = dir / name;
        result r;
        sink->open(path, r.ec);
        if (r.ec) return r;
        std::string_view left = body;
        std::function<void()> next = [&] {
            while (!left.empty()) {
                auto room = sink->space();
                if (room.size() == 0) return sink->when_space(next);
                auto n = std::min(room.size(), left.size());
                std::memcpy(room.data(), left.data(), n);
                left.remove_prefix(n);
                sink->commit(n);
            }
            sink->finish([&](boost::beast::error_code ec) {
                r.ec = ec;
                busy.reset();
            });
        };
        net::post(io, next);
        io.run();
        r.size = sink->size();
        r.md5 = sink->md5_hex();
        r.sha256 = sink->sha256_hex();
        r.checksum = sink->checksum();
        std::ifstream in(path, std::ios::binary);
        r.file.assign(std::istreambuf_iterator<char>(in), {});
        // A pool thread can still hold the sink for a moment after its last
        // answer ran here; the sink gives its pieces back as it goes.
        std::weak_ptr<upload_sink> gone = sink;
        sink.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!gone.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_TRUE(gone.expired()) << "the sink outlived its upload";
        return r;
    }
};

TEST_F(upload_sink_test, every_body_is_written_and_digested_whole_with_pieces_used_before) {
    // One pool for all: each upload gets pieces the one before filled, so a
    // piece that kept its length or bytes would show in the next file.
    using storage::checksum_algorithm;
    struct body_case {
        const char* name;
        std::size_t size;
        bool want_sha256;
        checksum_algorithm extra;
    };
    const body_case cases[] = {
        {"many pieces, more than are in flight", k_piece * 11 + 5, true, checksum_algorithm::crc32c},
        {"empty", 0, true, checksum_algorithm::crc32},
        {"one byte", 1, false, checksum_algorithm::none},
        {"exactly one piece", k_piece, true, checksum_algorithm::sha1},
        {"one piece and a byte", k_piece + 1, false, checksum_algorithm::crc32},
        {"exactly the pieces in flight", k_piece * upload_sink::k_pieces_in_flight, false, checksum_algorithm::crc32c},
        {"shorter than the first upload, after it", k_piece * 3 + 17, true, checksum_algorithm::none},
    };
    // The digest the sink must give, of the whole body at once.
    auto whole = [](checksum_algorithm a, const std::string& body) {
        storage::running_checksum c(a);
        c.update(body.data(), body.size());
        return c.final_bytes();
    };
    char seed = 'a';
    for (const auto& c : cases) {
        auto body = pattern(c.size, seed++);
        auto r = upload(body, {c.want_sha256, c.extra}, std::string(1, seed) + ".part");
        ASSERT_FALSE(r.ec) << c.name << ": " << r.ec.message();
        EXPECT_EQ(r.size, body.size()) << c.name;
        EXPECT_TRUE(r.file == body) << c.name << ": the file differs from the body";
        EXPECT_EQ(r.md5, md5_hex(body)) << c.name;
        EXPECT_EQ(r.sha256, c.want_sha256 ? crypto::sha256_hex(body) : "") << c.name;
        EXPECT_EQ(r.checksum, whole(c.extra, body)) << c.name;
        EXPECT_EQ(r.checksum.size(), c.extra == checksum_algorithm::none   ? 0u
                                     : c.extra == checksum_algorithm::sha1 ? 20u
                                                                           : 4u)
            << c.name;
        EXPECT_LE(pieces.kept(), k_keep) << c.name;
    }
}

TEST_F(upload_sink_test, pieces_go_back_to_the_pool_also_from_an_upload_cut_off_half_way) {
    ASSERT_FALSE(upload(pattern(k_piece * 9, 'x'), {}, "whole.part").ec);
    EXPECT_EQ(pieces.kept(), k_keep);

    {
        // The session stops reading (the client went away) with a piece half
        // full and others with the pool: the sink goes once they are done.
        net::io_context io;
        auto sink = std::make_shared<upload_sink>(io.get_executor(), disk, pieces,
                                                  storage::upload_digests{true, storage::checksum_algorithm::crc32});
        boost::beast::error_code ec;
        sink->open(dir / "cut.part", ec);
        ASSERT_FALSE(ec);
        EXPECT_EQ(pieces.kept(), k_keep);
        for (std::size_t i = 0; i < 2 * k_piece + k_piece / 2; ++i) {
            auto room = sink->space();
            ASSERT_GT(room.size(), 0u);
            *static_cast<char*>(room.data()) = 'c';
            sink->commit(1);
        }
        EXPECT_EQ(pieces.kept(), k_keep - 3);
        sink.reset();
        disk.wait(); // the pool's tasks are done; their answers wait on io
        io.run();
    }
    EXPECT_EQ(pieces.kept(), k_keep);
}

TEST(piece_pool, keeps_no_more_than_its_bound_and_hands_kept_pieces_out_again) {
    piece_pool pool(16, 2);
    auto a = pool.take(), b = pool.take(), c = pool.take();
    auto* kept_a = a.get();
    pool.give(std::move(a));
    pool.give(std::move(b));
    pool.give(std::move(c)); // over the bound: freed
    pool.give(nullptr);
    EXPECT_EQ(pool.kept(), 2u);
    auto again = pool.take();
    auto again2 = pool.take();
    EXPECT_TRUE(again.get() == kept_a || again2.get() == kept_a);
    EXPECT_EQ(pool.kept(), 0u);
    EXPECT_TRUE(pool.take() != nullptr);
}

} // namespace
