#pragma once

#include "http/message.hpp"

#include <boost/beast/http/message_generator.hpp>

namespace zorvu {

// The HTTP message an answer goes out as: the server's name, the answer's
// headers, its body from memory or streamed from its file, and whether the
// connection stays open after it. A HEAD answer says what a GET would send,
// without the body.
bhttp::message_generator response_message(api_response response, bool head, bool close);

} // namespace zorvu
