// A message of the byte channel turned into the request the app scheme
// would have been given for the same call: the same method, the address
// under the app's origin, the key in the scheme's header; anything else
// refused before the shell sees it.
#include "shell/platform/gtk/byte_request.hpp"

#include "shell/platform/gtk/byte_channel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using shell::gtk::read_byte_request;

// Feeds hand-made GVariant messages to `read_byte_request` and checks either the request it builds
// or the refusal it returns. `request` packs a message in the channel's own type and `params_ptr`
// owns it for the length of one check. The table covers method, address, key and body index, a
// second test covers the sink and the size, and the last one covers messages of another type or
// path. No channel or window is needed, since reading a message depends on nothing but its values
// and the origin passed in.
struct params_ptr {
    // A fresh GVariant starts with a floating reference; sinking it makes this object the owner,
    // and the destructor gives that reference back. Null is accepted because one refusal case
    // sends no message at all.
    explicit params_ptr(GVariant* v) : value(v ? g_variant_ref_sink(v) : nullptr) {}
    ~params_ptr() {
        if (value) g_variant_unref(value);
    }
    GVariant* value;
};

// g_variant_new takes its arguments by the type string, without conversion, so the order and the
// integer widths here must match that string. The defaults of -1 mean no sink and no known size.
GVariant* request(const char* method, const char* path, const char* key, gint32 body, gint32 sink = -1,
                  gint64 size = -1) {
    return g_variant_new(shell::gtk::byte_channel::k_request_type, method, path, key, body, sink, size);
}

struct read_case {
    const char* name;
    const char* method;
    const char* path;
    const char* key;
    gint32 body;
    std::optional<std::string> key_header; // nothing: no header
    int body_index;
    bool takes_body;
};

class byte_request_test : public ::testing::TestWithParam<read_case> {};

TEST_P(byte_request_test, is_the_scheme_request_of_the_same_call) {
    const auto& c = GetParam();
    params_ptr params(request(c.method, c.path, c.key, c.body));
    auto read = read_byte_request(params.value, "app://localhost");
    ASSERT_TRUE(read) << read.err().message;
    EXPECT_EQ(read->request.method, c.method);
    // The path is appended to the origin unchanged, so `%7C` and the query stay encoded as they
    // came.
    EXPECT_EQ(read->request.uri, std::string("app://localhost") + c.path);
    EXPECT_EQ(read->request.header("zorvu-bridge-key"), c.key_header);
    EXPECT_EQ(read->request.headers.size(), c.key_header ? 1u : 0u) << "only the key is a header";
    EXPECT_FALSE(read->request.body) << "the body is read later, from its descriptor";
    EXPECT_EQ(read->body_index, c.body_index);
    EXPECT_EQ(read->takes_body(), c.takes_body);
}

// An empty key gives no header at all, not an empty one. Any negative body index is read as -1, as
// -7 shows. Whether a body is taken follows the method and not the index: HEAD with index 0 takes
// none, while OPTIONS without an index does.
INSTANTIATE_TEST_SUITE_P(
    messages, byte_request_test,
    ::testing::Values(
        read_case{"read", "GET", "/__zorvu_ipc__/plugin:fs%7Cread_file?args=%7B%7D", "k3y", -1, "k3y", -1, false},
        read_case{"write", "POST", "/__zorvu_ipc__/plugin:fs%7Cwrite_file?args=%7B%7D", "k3y", 0, "k3y", 0, true},
        read_case{"no_key", "GET", "/__zorvu_ipc__/x", "", -1, std::nullopt, -1, false},
        // Passed on as they came: the shell's gate refuses them.
        read_case{"head", "HEAD", "/__zorvu_ipc__/x", "k", 0, "k", 0, false},
        read_case{"another_method", "OPTIONS", "/__zorvu_ipc__/x", "k", -7, "k", -1, true},
        read_case{"lower_case_method", "post", "/__zorvu_ipc__/x", "k", 2, "k", 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(byte_request, the_body_size_and_the_sink_are_read_as_they_came_and_a_negative_one_as_none) {
    struct extra_case {
        gint32 body, sink;
        gint64 size;
        int body_index, sink_index;
        std::int64_t body_size;
    };
    // In the third row the sink -3 and the size -9 both become -1. The last row keeps a size of 0,
    // which is a known length and differs from none.
    for (const auto& c : {extra_case{0, 1, 52428816, 0, 1, 52428816}, extra_case{-1, 0, -1, -1, 0, -1},
                          extra_case{1, -3, -9, 1, -1, -1}, extra_case{0, -1, 0, 0, -1, 0}}) {
        params_ptr params(request("POST", "/__zorvu_ipc__/x", "k", c.body, c.sink, c.size));
        auto read = read_byte_request(params.value, "app://localhost");
        ASSERT_TRUE(read) << read.err().message;
        EXPECT_EQ(read->body_index, c.body_index);
        EXPECT_EQ(read->sink_index, c.sink_index);
        EXPECT_EQ(read->body_size, c.body_size);
    }
}

TEST(byte_request, other_messages_are_refused_with_the_pages_text) {
    struct refusal {
        GVariant* params;
        const char* code;
        const char* text;
    };
    // The first four messages fail on their type, before a path is looked at. The other three have
    // the right type but a path that does not begin with `/__zorvu_ipc__/`; having that text
    // further along, or without its leading slash, is not enough.
    for (const auto& r : {
             refusal{nullptr, "malformed", "ipc refused: malformed message"},
             refusal{g_variant_new("(ss)", "GET", "/__zorvu_ipc__/x"), "malformed", "ipc refused: malformed message"},
             refusal{g_variant_new("(sssi)", "GET", "/__zorvu_ipc__/x", "k", -1), "malformed",
                     "ipc refused: malformed message"},
             // The shape before bodies and answers came in pipes.
             refusal{g_variant_new("(sssh)", "POST", "/__zorvu_ipc__/x", "k", 0), "malformed",
                     "ipc refused: malformed message"},
             refusal{request("GET", "/index.html", "k", -1), "not_found", "ipc refused: not a binary route"},
             refusal{request("GET", "__zorvu_ipc__/x", "k", -1), "not_found", "ipc refused: not a binary route"},
             refusal{request("GET", "//evil.example/__zorvu_ipc__/x", "k", -1), "not_found",
                     "ipc refused: not a binary route"},
         }) {
        params_ptr params(r.params);
        auto read = read_byte_request(params.value, "app://localhost");
        // The address is printed if a message was wrongly accepted; the lines below need the
        // error, so the test stops in that case.
        ASSERT_FALSE(read) << read->request.uri;
        EXPECT_EQ(read.err().code, r.code);
        EXPECT_EQ(read.err().message, r.text);
    }
}

} // namespace
