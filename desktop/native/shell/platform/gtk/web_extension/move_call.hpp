#pragma once

// One call of the extension's move() (byte_channel_extension.cpp) from its
// start to the page's answer: the message to the view, the body's pipe
// filled and the answer's sink read on worker threads, the answer's buffer
// made here or by the page, and the answer once all of it is in.
#include <webkit2/webkit-web-extension.h>

#include <string>

namespace shell::gtk::web_extension {

// The arguments of a move() the entry point has checked.
struct move_request {
    JSCValue* method; // strings
    JSCValue* path;
    JSCValue* key;
    JSCValue* body; // what holds the body's bytes
    const void* body_data;
    gsize body_size; // 0: no body
    JSCValue* buffer_type;
    JSCValue* done;
    JSCValue* allocate; // the page's maker of the answer's buffer, or null
};

// Sends the call to `page`'s view and moves its bytes while it runs; the
// page's `done` gets the answer. Empty, or the text to throw at the page
// when the call cannot start.
std::string start_move(WebKitWebPage* page, guint64 page_id, const move_request& request);

} // namespace shell::gtk::web_extension
