#pragma once

// The memory of the answers the web process extension hands the page
// (byte_channel_extension.cpp): the buffers it makes, the buffer the page
// is given over their memory, and that memory given back to the system.
#include "shell/platform/gtk/gobject_ptr.hpp"

#include <webkit2/webkit-web-extension.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace shell::gtk::web_extension {

// Answer buffers of at least this size count as large: while one of its
// own is alive, a hidden page has the engine collect now and then
// (hidden_page.hpp).
constexpr std::size_t k_large_buffer_bytes = std::size_t{1} << 20;
inline bool is_large(std::size_t size) { return size >= k_large_buffer_bytes; }

// The large answer buffers of a page that the engine has not let go of
// yet; one may be let go of on another thread (a worker's).
using buffer_count = std::shared_ptr<std::atomic<int>>;

// A new ArrayBuffer of `size` bytes made with `type` in `context`, and its
// memory; null with `failure` set when the engine refused.
gobject_ptr<JSCValue> new_buffer(JSCContext* context, JSCValue* type, std::size_t size, void*& data,
                                 std::string& failure);

// The buffer the page is given for one made by `new_buffer` or by the
// page: a second ArrayBuffer over the same memory. Reaching a buffer's
// memory through the engine's C API pins that buffer for good, and a pinned
// buffer cannot be transferred (to a worker, say); the second one was never
// reached so, and its memory lies in the engine's own cage like any other
// buffer's. It holds the first alive until the engine lets go of it,
// possibly on another thread: the first is then let go of on the page's
// thread. Nothing uses that memory any more by then (the page was handed
// the second buffer only), so its pages go back to the system at once, not
// when the engine gets round to collecting the first and its allocator to
// giving the memory back: for a received file that is tens of MB. `large`
// counts it while it is alive (null for a buffer that is not large).
gobject_ptr<JSCValue> page_buffer(JSCContext* context, JSCValue* made, void* data, std::size_t size,
                                  buffer_count large);

// Asks for huge pages for a new buffer's memory (the whole 2 MiB pages
// inside it), so that filling it faults in one page where it would fault
// in 512: the first touch of fresh memory is what filling a large buffer
// costs on a virtual machine. Only a wish.
void ask_for_huge_pages(void* data, std::size_t size);

} // namespace shell::gtk::web_extension
