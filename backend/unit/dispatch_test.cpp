#include "crypto/sigv4.hpp"
#include "db/schema.hpp"
#include "realtime/hub.hpp"
#include "server/dispatch.hpp"
#include "server/server.hpp"
#include "storage/upload.hpp"
#include "test_context.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

using namespace zorvu;

namespace {

// The handler context on an in-memory database: handlers are called
// directly, without a socket.
struct handlers_test : ::testing::Test, unit::test_context {
    handlers_test()
        : test_context(std::filesystem::temp_directory_path() / ("zorvu-unit-" + std::to_string(::getpid()))) {}

    router routes = build_routes();

    void SetUp() override {
        cfg.anon_key = "sb_publishable_test";
        cfg.control = true;
        db::ensure_schema(database);
        std::filesystem::create_directories(dir / "tmp");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A request of the object store, signed as its clients sign one with an
    // unsigned payload.
    api_request signed_request(bhttp::verb method, const std::string& path) {
        auto r = unit::make_request(method, path);
        std::time_t now = ctx.clock.now_s();
        std::tm tm{};
        gmtime_r(&now, &tm);
        char date[17];
        std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);
        const std::string signed_headers = "host;x-amz-content-sha256;x-amz-date";
        std::string canonical = std::string(bhttp::to_string(method)) + "\n" + crypto::sigv4_canonical_uri(path) +
                                "\n\nhost:localhost\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:" + date +
                                "\n\n" + signed_headers + "\nUNSIGNED-PAYLOAD";
        r.headers.set(bhttp::field::host, "localhost");
        r.headers.set("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
        r.headers.set("x-amz-date", date);
        r.headers.set(bhttp::field::authorization,
                      "AWS4-HMAC-SHA256 Credential=" + keys.bucket_access_key + "/" + std::string(date, 8) + "/" +
                          cfg.region + "/s3/aws4_request,SignedHeaders=" + signed_headers + ",Signature=" +
                          crypto::sigv4_signature(keys.bucket_secret_key, date, cfg.region, "s3", canonical));
        return r;
    }

    // Makes `bytes` the object's current version, as an upload does once its body is whole.
    void store(const storage::object_address& address, const std::string& bytes) {
        auto received = dir / "tmp" / "received.part";
        std::ofstream(received, std::ios::binary) << bytes;
        storage::store_object(ctx, address, {received, bytes.size(), "application/octet-stream", "\"etag\""});
    }
};

// The bytes an answer streams from its file.
std::string streamed(api_response& answer) {
    if (!answer.file) return {};
    std::string bytes(answer.file_size, '\0');
    boost::beast::error_code ec;
    answer.file->seek(answer.file_offset, ec);
    std::size_t got = 0;
    while (!ec && got < bytes.size()) {
        auto n = answer.file->read(bytes.data() + got, bytes.size() - got, ec);
        if (n == 0) break;
        got += n;
    }
    bytes.resize(got);
    return bytes;
}

} // namespace

TEST_F(handlers_test, control_routes_answer_only_loopback_peers_and_only_when_enabled) {
    EXPECT_EQ(dispatch(routes, unit::make_request(bhttp::verb::get, "/__control/clock"), ctx).status,
              bhttp::status::ok);
    EXPECT_EQ(dispatch(routes, unit::make_request(bhttp::verb::get, "/__control/clock", "192.168.1.20"), ctx).status,
              bhttp::status::not_found);
    cfg.control = false;
    EXPECT_EQ(dispatch(routes, unit::make_request(bhttp::verb::get, "/__control/clock"), ctx).status,
              bhttp::status::not_found);
}

TEST_F(handlers_test, unknown_routes_and_methods_get_their_surface_error_shape) {
    struct row {
        bhttp::verb method;
        const char* target;
        bhttp::status status;
        const char* body_part;
    };
    const row rows[] = {
        {bhttp::verb::get, "/api/nope", bhttp::status::not_found, "\"error\":\"not_found\""},
        {bhttp::verb::delete_, "/api/devices", bhttp::status::method_not_allowed, "\"error\""},
        {bhttp::verb::get, "/auth/v1/nope", bhttp::status::not_found, "\"code\":\"not_found\""},
        {bhttp::verb::get, "/storage/v1/s3", bhttp::status::forbidden, "<Code>AccessDenied</Code>"},
        {bhttp::verb::get, "/storage/v1/s3x", bhttp::status::not_found, "<Code>NoSuchBucket</Code>"},
        {bhttp::verb::get, "/rest/v1/devices?select=id", bhttp::status::unauthorized, "No API key found"},
    };
    for (auto& r : rows) {
        auto res = dispatch(routes, unit::make_request(r.method, r.target), ctx);
        EXPECT_EQ(res.status, r.status) << r.target;
        EXPECT_NE(res.body.find(r.body_part), std::string::npos) << r.target << ": " << res.body;
    }
}

// "/storage/v1/s3" is the store itself, as "/storage/v1/s3/" is: a client
// that lists its buckets asks for it without the slash.
TEST_F(handlers_test, the_store_itself_answers_alike_with_and_without_the_trailing_slash) {
    struct row {
        bhttp::verb method;
        bhttp::status status;
        const char* body_part; // none for HEAD
    };
    const row rows[] = {
        {bhttp::verb::get, bhttp::status::not_implemented,
         "<Code>NotImplemented</Code><Message>This object store does not implement ListBuckets."},
        {bhttp::verb::head, bhttp::status::not_implemented, ""},
        {bhttp::verb::put, bhttp::status::method_not_allowed, "<Code>MethodNotAllowed</Code>"},
        {bhttp::verb::delete_, bhttp::status::method_not_allowed, "<ResourceType>SERVICE</ResourceType>"},
        {bhttp::verb::post, bhttp::status::method_not_allowed, "<Method>POST</Method>"},
        {bhttp::verb::patch, bhttp::status::method_not_allowed, "<Method>PATCH</Method>"},
    };
    for (const char* path : {"/storage/v1/s3", "/storage/v1/s3/"}) {
        for (auto& r : rows) {
            const std::string what = std::string(bhttp::to_string(r.method)) + " " + path;
            auto res = dispatch(routes, signed_request(r.method, path), ctx);
            EXPECT_EQ(res.status, r.status) << what << ": " << res.body;
            EXPECT_NE(res.body.find(r.body_part), std::string::npos) << what << ": " << res.body;
        }
        // An upload to the store itself is refused before its body is read.
        auto put = signed_request(bhttp::verb::put, path);
        put.headers.set(bhttp::field::content_length, "10");
        ASSERT_TRUE(storage::is_object_upload(put)) << path;
        EXPECT_EQ(storage::precheck_upload(put, ctx).status, bhttp::status::method_not_allowed) << path;
    }
}

TEST_F(handlers_test, an_unsigned_upload_is_refused_before_its_body_is_read) {
    auto req = unit::make_request(bhttp::verb::put, "/storage/v1/s3/transfers/u/a.enc");
    req.headers.set(bhttp::field::content_length, "10");
    ASSERT_TRUE(storage::is_object_upload(req));
    auto r = storage::precheck_upload(req, ctx);
    EXPECT_EQ(r.status, bhttp::status::forbidden);
    EXPECT_NE(r.body.find("AccessDenied"), std::string::npos);
    auto wrong_bucket = unit::make_request(bhttp::verb::put, "/storage/v1/s3/other/a.enc");
    EXPECT_EQ(storage::precheck_upload(wrong_bucket, ctx).status, bhttp::status::not_found);
}

TEST_F(handlers_test, object_files_are_named_by_hash_never_by_the_key) {
    auto a = storage::parse_object_path("/storage/v1/s3/transfers/..%2F..%2Fetc%2Fpasswd");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->key, "../../etc/passwd");
    auto file = storage::new_object_file(dir, *a);
    EXPECT_EQ(file.parent_path(), dir);
    EXPECT_EQ(file.filename().string().size(), 64u);
    EXPECT_NE(storage::new_object_file(dir, *a), file); // each version a file of its own
    EXPECT_FALSE(storage::parse_object_path("/storage/v1/s3/transfers"));
}

TEST_F(handlers_test, an_objects_answer_sends_the_version_it_found_though_an_overwrite_lands_before_it_is_sent) {
    const storage::object_address address{"transfers", "u/overwritten.enc"};
    const std::string path = "/storage/v1/s3/transfers/u/overwritten.enc";
    store(address, "the old version");
    auto answer = dispatch(routes, signed_request(bhttp::verb::get, path), ctx);
    ASSERT_EQ(answer.status, bhttp::status::ok) << answer.body;
    store(address, "the new, longer version");
    EXPECT_EQ(streamed(answer), "the old version");
    auto next = dispatch(routes, signed_request(bhttp::verb::get, path), ctx);
    EXPECT_EQ(streamed(next), "the new, longer version");
}
