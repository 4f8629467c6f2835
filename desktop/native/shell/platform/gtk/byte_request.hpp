#pragma once

// A request of the byte channel (byte_channel.hpp) turned into the request
// the app scheme would have been given for the same call, so that the shell
// answers both alike. GLib only (the parameters are a GVariant).
#include "shell/ground/result.hpp"
#include "shell/platform/native_window.hpp"

#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace shell::gtk {

struct byte_request {
    // Method, address (`origin` + the path) and the bridge key as the header
    // the scheme's requests carry it in; no body yet.
    scheme_request request;
    // The body's index in the message's file descriptors, or -1, and its
    // declared size (-1 without one).
    int body_index = -1;
    std::int64_t body_size = -1;
    // The answer sink's index in the message's file descriptors, or -1.
    int sink_index = -1;
    // Whether the method takes a body (as on the scheme: any but GET and HEAD).
    bool takes_body() const;
};

// The origin of the app's pages on `scheme`, which the requests of the
// byte channel are addressed under.
std::string app_origin(std::string_view scheme);

// The request in a message's parameters. Refusals: code "malformed" (not of
// the request's type) and "not_found" (a path outside the binary routes),
// with the text the page is given.
result<byte_request> read_byte_request(GVariant* params, std::string_view origin);

} // namespace shell::gtk
