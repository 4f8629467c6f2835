#pragma once

// What the parts of the web process extension share: the pages of the
// process, by id (byte_channel_extension.cpp keeps the extension).
#include <webkit2/webkit-web-extension.h>

namespace shell::gtk::web_extension {

// The page of `page_id`, or null when it is gone.
WebKitWebPage* find_page(guint64 page_id);

} // namespace shell::gtk::web_extension
