#pragma once

// The clean-up of hidden pages for the web process extension
// (byte_channel_extension.cpp). While a page is hidden and large answer
// buffers of its own are alive, the engine collects now and then. A hidden
// page is idle: it allocates nothing, so nothing else brings a collection
// about, and a received file the page dropped as it hid, or later (a
// transfer that ended after its window closed), would stay until the next
// transfer. One collection is not enough: the page may drop the buffer only
// after it, or it may still find the buffer reachable; so they go on, ever
// further apart, while the page stays hidden and holds large buffers, and
// stop after a few (a page may keep a large buffer on purpose). Each is a
// full collection of the web process's heap, a few ms of its thread.
// Everything here runs on the page's thread.
#include "shell/platform/gtk/web_extension/answer_buffer.hpp"

#include <glib.h>

namespace shell::gtk::web_extension {

// The count of the page's large answer buffers that are alive.
buffer_count large_buffers(guint64 page_id);

// Starts a run of collections for a hidden page with large buffers that
// has none under way.
void start_collections(guint64 page_id);

// The listener of the page's visibility changes (its window's
// "visibilitychange"), with the page's id as its data.
void on_visibility_change(GPtrArray* args, gpointer page_id);

} // namespace shell::gtk::web_extension
