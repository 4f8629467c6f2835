#pragma once

// The byte channel: how the web process extension (web_extension/) and the
// program move the bytes of a binary route without the app scheme. The page
// calls the extension's entry point; the extension sends one user message
// to the view, the program answers it as it answers the same request on the
// scheme, and the bytes of the body and of the answer cross as a memory
// file passed with the message, in one piece.
//
// Shared by both processes: no GTK or WebKit type here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace shell::gtk::byte_channel {

// The user message, request and reply.
inline constexpr const char* k_message = "zorvu:bytes";
// (method, path, key, body): the binary route's method and path (with its
// query) as the page gave them, the bridge key the page's bridge holds, and
// the body's index in the message's file descriptors, or -1 without one.
inline constexpr const char* k_request_type = "(sssh)";
// (status, text, body): the HTTP status the scheme would have answered, the
// error text of a refusal or failure (empty otherwise), and the index of the
// answer's bytes in the reply's file descriptors, or -1 when it has none.
inline constexpr const char* k_reply_type = "(ush)";

// The property of the main frame's window where the extension puts its entry
// point when the window object is made; the bridge script takes it from
// there (and removes it) before any page script runs.
inline constexpr const char* k_entry = "__zorvu_bytes__";

// A JavaScript expression for the bridge script: the entry point, taken off
// the window, or null when the extension is not loaded.
std::string entry_expression();

// A new, empty memory file that can be sealed: its descriptor, or -errno.
int new_memory_file();
// Seals a memory file once it holds its bytes, so that they stay as they
// were written: 0 or the errno.
int seal_memory_file(int fd);
// A sealed memory file holding a copy of `size` bytes at `data`: its
// descriptor, or -errno.
int memory_file_of(const void* data, std::size_t size);

// The size of what `fd` holds when it is a regular file (a memory file is
// one), else nothing.
std::optional<std::uint64_t> file_size(int fd);

// Readies fresh memory at `data` to be filled: backed by huge pages where
// it may be (the whole 2 MiB pages inside it) and faulted in by one call.
// Filling 50 MiB of fresh memory page by page costs thousands of page
// faults, each dear in a virtual machine.
void prepare_to_fill(void* data, std::size_t size);

// Reads exactly `size` bytes from the start of `fd` into `out`: 0, or the
// errno of the failure (EIO when the file holds fewer).
int read_exactly(int fd, void* out, std::size_t size);

} // namespace shell::gtk::byte_channel
