#include "crypto/encoding.hpp"
#include "crypto/jwt.hpp"
#include "crypto/sigv4.hpp"

#include <gtest/gtest.h>

using namespace zorvu::crypto;

namespace {

// The GET Object example of the S3 Signature Version 4 documentation
// ("Example: GET Object", examplebucket, 24 May 2013).
constexpr const char* k_example_secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* k_example_key_id = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* k_empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

sigv4_request example_get() {
    sigv4_request r;
    r.method = "GET";
    r.raw_path = "/test.txt";
    r.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                 {"range", "bytes=0-9"},
                 {"x-amz-content-sha256", k_empty_sha},
                 {"x-amz-date", "20130524T000000Z"},
                 {"authorization",
                  std::string("AWS4-HMAC-SHA256 Credential=") + k_example_key_id +
                      "/20130524/us-east-1/s3/aws4_request,SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
                      "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"}};
    return r;
}

const sigv4_credentials k_example_creds{k_example_key_id, k_example_secret, "us-east-1", "s3"};
constexpr std::int64_t k_example_time = 1369353600; // 2013-05-24T00:00:00Z

} // namespace

TEST(sigv4, published_get_object_example_signature) {
    std::string canonical = std::string("GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n") +
                            "x-amz-content-sha256:" + k_empty_sha + "\nx-amz-date:20130524T000000Z\n\n" +
                            "host;range;x-amz-content-sha256;x-amz-date\n" + k_empty_sha;
    EXPECT_EQ(sigv4_signature(k_example_secret, "20130524T000000Z", "us-east-1", "s3", canonical),
              "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    sigv4_result refused;
    auto authorization = parse_sigv4_authorization(example_get().headers.back().second, refused);
    ASSERT_TRUE(authorization) << refused.message;
    EXPECT_EQ(sigv4_canonical_request(example_get(), *authorization, k_empty_sha), canonical);
}

TEST(sigv4, reads_the_authorization_header_or_says_what_is_wrong_with_it) {
    struct row {
        const char* header;
        const char* refused; // a part of the message, or nullptr when it reads
    };
    const row rows[] = {
        {"AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-date, "
         "Signature=ab",
         nullptr},
        {"AWS4-HMAC-SHA256 Signature=ab,SignedHeaders=host,Credential=AK/20130524/us-east-1/s3/aws4_request", nullptr},
        {"AWS4-HMAC-SHA1 Credential=AK/20130524/us-east-1/s3/aws4_request,SignedHeaders=host,Signature=ab",
         "the algorithm"},
        {"AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws4_request,SignedHeaders,Signature=ab",
         "is malformed."},
        {"AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws4_request,SignedHeaders=host",
         "a component is missing"},
        {"AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3,SignedHeaders=host,Signature=ab",
         "the Credential is mal-formed"},
        {"AWS4-HMAC-SHA256 Credential=AK/20130524/us-east-1/s3/aws5_request,SignedHeaders=host,Signature=ab",
         "the Credential is mal-formed"},
    };
    for (auto& r : rows) {
        sigv4_result refused;
        auto a = parse_sigv4_authorization(r.header, refused);
        ASSERT_EQ(a.has_value(), r.refused == nullptr) << r.header;
        if (!a) {
            EXPECT_EQ(refused.error, sigv4_error::malformed_authorization) << r.header;
            EXPECT_NE(refused.message.find(r.refused), std::string::npos) << r.header << ": " << refused.message;
            continue;
        }
        EXPECT_EQ(a->scope, (std::vector<std::string>{"AK", "20130524", "us-east-1", "s3", "aws4_request"}))
            << r.header;
        EXPECT_EQ(a->signed_names.front(), "host") << r.header;
        EXPECT_EQ(a->signature, "ab") << r.header;
    }
}

TEST(sigv4, verifies_the_published_example_request) {
    auto r = verify_sigv4(example_get(), k_example_creds, k_example_time);
    EXPECT_EQ(r.error, sigv4_error::none) << r.message;
    EXPECT_EQ(r.payload_hash, k_empty_sha);
}

TEST(sigv4, refuses_tampered_or_misdirected_requests) {
    struct tamper {
        const char* name;
        void (*change)(sigv4_request&, sigv4_credentials&);
        sigv4_error expected;
    };
    const tamper cases[] = {
        {"path changed", [](sigv4_request& r, sigv4_credentials&) { r.raw_path = "/test2.txt"; },
         sigv4_error::signature_mismatch},
        {"signed header changed", [](sigv4_request& r, sigv4_credentials&) { r.headers[1].second = "bytes=0-10"; },
         sigv4_error::signature_mismatch},
        {"method changed", [](sigv4_request& r, sigv4_credentials&) { r.method = "DELETE"; },
         sigv4_error::signature_mismatch},
        {"other secret", [](sigv4_request&, sigv4_credentials& c) { c.secret_access_key = "x"; },
         sigv4_error::signature_mismatch},
        {"other key id", [](sigv4_request&, sigv4_credentials& c) { c.access_key_id = "AKIDOTHER"; },
         sigv4_error::unknown_access_key},
        {"other region", [](sigv4_request&, sigv4_credentials& c) { c.region = "ap-southeast-2"; },
         sigv4_error::wrong_region},
        {"no authorization", [](sigv4_request& r, sigv4_credentials&) { r.headers.pop_back(); },
         sigv4_error::missing_authorization},
        {"bad payload hash", [](sigv4_request& r, sigv4_credentials&) { r.headers[2].second = "abc"; },
         sigv4_error::bad_payload_hash},
        {"x-amz header added",
         [](sigv4_request& r, sigv4_credentials&) { r.headers.emplace_back("x-amz-meta-a", "1"); },
         sigv4_error::headers_not_signed},
        {"x-amz header added empty",
         [](sigv4_request& r, sigv4_credentials&) { r.headers.emplace_back("x-amz-copy-source", ""); },
         sigv4_error::headers_not_signed},
        {"empty-named parameter added", [](sigv4_request& r, sigv4_credentials&) { r.raw_query = "=zz"; },
         sigv4_error::signature_mismatch},
        {"no payload hash", [](sigv4_request& r, sigv4_credentials&) { r.headers.erase(r.headers.begin() + 2); },
         sigv4_error::bad_payload_hash},
        {"date unreadable", [](sigv4_request& r, sigv4_credentials&) { r.headers[3].second = "2013-05-24"; },
         sigv4_error::bad_date},
        {"date of another day than the scope",
         [](sigv4_request& r, sigv4_credentials&) { r.headers[3].second = "20130525T000000Z"; },
         sigv4_error::malformed_authorization},
        {"host not signed",
         [](sigv4_request& r, sigv4_credentials&) {
             auto& a = r.headers.back().second;
             a.replace(a.find("host;"), 5, "");
         },
         sigv4_error::malformed_authorization},
        {"signed name in upper case",
         [](sigv4_request& r, sigv4_credentials&) {
             auto& a = r.headers.back().second;
             a.replace(a.find("range;"), 6, "Range;");
         },
         sigv4_error::malformed_authorization},
    };
    for (auto& c : cases) {
        auto req = example_get();
        auto cred = k_example_creds;
        c.change(req, cred);
        EXPECT_EQ(verify_sigv4(req, cred, k_example_time).error, c.expected) << c.name;
    }
}

TEST(sigv4, refuses_skewed_clocks_and_never_names_the_key_id) {
    auto r = verify_sigv4(example_get(), k_example_creds, k_example_time + 16 * 60);
    EXPECT_EQ(r.error, sigv4_error::time_skewed);
    EXPECT_EQ(verify_sigv4(example_get(), k_example_creds, k_example_time + 14 * 60).error, sigv4_error::none);
    auto cred = k_example_creds;
    cred.access_key_id = "AKIDOTHER";
    auto unknown = verify_sigv4(example_get(), cred, k_example_time);
    EXPECT_EQ(unknown.message.find(k_example_key_id), std::string::npos);
}

TEST(sigv4, canonical_uri_encodes_the_key_once) {
    struct row {
        const char* raw;
        const char* canonical;
    };
    const row rows[] = {
        {"/storage/v1/s3/transfers/u/a%20b.enc", "/storage/v1/s3/transfers/u/a%20b.enc"},
        {"/storage/v1/s3/transfers/u/%C3%BC.enc", "/storage/v1/s3/transfers/u/%C3%BC.enc"},
        {"/storage/v1/s3/transfers/u/%252e%252e", "/storage/v1/s3/transfers/u/%252e%252e"},
        {"/b/it's(1)*!.enc", "/b/it%27s%281%29%2A%21.enc"},
        {"/b/~tilde_-.", "/b/~tilde_-."},
    };
    for (auto& r : rows) EXPECT_EQ(sigv4_canonical_uri(r.raw), r.canonical) << r.raw;
}

TEST(sigv4, every_query_parameter_is_signed) {
    EXPECT_EQ(sigv4_canonical_query("b=2&a=3&a=1&c"), "a=1&a=3&b=2&c=");
    EXPECT_EQ(sigv4_canonical_query("k=%2F+x&k=%2A"), "k=%2A&k=%2F%20x"); // by the encoded value
    EXPECT_EQ(sigv4_canonical_query("x=1&=zz"), "=zz&x=1");               // an empty name too
    EXPECT_EQ(sigv4_canonical_query("x=1&="), "=&x=1");

    // The published example, signed again with one parameter.
    auto req = example_get();
    req.raw_query = "a=1";
    std::string canonical = std::string("GET\n/test.txt\na=1\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n") +
                            "x-amz-content-sha256:" + k_empty_sha + "\nx-amz-date:20130524T000000Z\n\n" +
                            "host;range;x-amz-content-sha256;x-amz-date\n" + k_empty_sha;
    auto& auth = req.headers.back().second;
    auth = auth.substr(0, auth.find("Signature=")) +
           "Signature=" + sigv4_signature(k_example_secret, "20130524T000000Z", "us-east-1", "s3", canonical);
    EXPECT_EQ(verify_sigv4(req, k_example_creds, k_example_time).error, sigv4_error::none);
    for (const char* sent : {"a=1&a=2", "a=2&a=1", "a=1&a=1", "a=1&b=2", "a=1&=zz", "=zz&a=1", "a=1&="}) {
        req.raw_query = sent;
        EXPECT_EQ(verify_sigv4(req, k_example_creds, k_example_time).error, sigv4_error::signature_mismatch) << sent;
    }
}

TEST(jwt, signs_and_verifies_hs256) {
    nlohmann::json claims = {{"sub", "u1"}, {"exp", 2000}, {"role", "authenticated"}};
    auto token = jwt_sign_hs256(claims, "secret");
    auto v = jwt_verify_hs256(token, "secret", 1000);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.claims["sub"], "u1");
}

TEST(jwt, refuses_forged_expired_and_malformed_tokens) {
    nlohmann::json claims = {{"sub", "u1"}, {"exp", 2000}};
    auto token = jwt_sign_hs256(claims, "secret");
    auto forged_payload = base64url_encode(R"({"sub":"admin","exp":2000})");
    auto dot1 = token.find('.'), dot2 = token.rfind('.');
    std::string swapped = token.substr(0, dot1 + 1) + forged_payload + token.substr(dot2);
    std::string none_alg = base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(claims.dump()) + ".";
    struct row {
        std::string token;
        std::int64_t now;
        jwt_error expected;
    };
    const row rows[] = {
        {token, 1000, jwt_error::none},
        {token, 2000, jwt_error::expired},
        {jwt_sign_hs256(claims, "other"), 1000, jwt_error::bad_signature},
        {swapped, 1000, jwt_error::bad_signature},
        {none_alg, 1000, jwt_error::unsupported_algorithm},
        {"a.b", 1000, jwt_error::malformed},
        {token + ".x", 1000, jwt_error::malformed},
        {jwt_sign_hs256({{"sub", "u1"}}, "secret"), 1000, jwt_error::malformed},
    };
    for (auto& r : rows) EXPECT_EQ(jwt_verify_hs256(r.token, "secret", r.now).error, r.expected) << r.token;
}

TEST(encoding, base64_round_trips_and_refuses_non_canonical_text) {
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        EXPECT_EQ(base64_decode(base64_encode(s)).value(), s);
        EXPECT_EQ(base64url_decode(base64url_encode(s)).value(), s);
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_FALSE(base64_decode("Zm9=").has_value());  // non-zero trailing bits
    EXPECT_FALSE(base64_decode("Zm9vY").has_value()); // not a multiple of 4
    EXPECT_FALSE(base64url_decode("Zm9v+").has_value());
    EXPECT_TRUE(is_uuid(uuid_v4()));
    EXPECT_EQ(uuid_v4()[14], '4');
}
