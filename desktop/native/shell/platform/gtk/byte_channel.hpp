#pragma once

// The byte channel: how the web process extension (web_extension/) and the
// program move the bytes of a binary route without the app scheme. The page
// calls the extension's entry point; the extension sends one user message
// to the view, the program answers it as it answers the same request on the
// scheme, and the bytes of the body and of the answer cross in two pipes
// passed with the message while the call runs.
//
// Shared by both processes: no GTK or WebKit type here.
#include <cstddef>
#include <cstdint>
#include <string>

namespace shell::gtk::byte_channel {

// The user message, request and reply.
inline constexpr const char* k_message = "zorvu:bytes";
// (method, path, key, body, sink, size): the binary route's method and path
// (with its query) as the page gave them, the bridge key the page's bridge
// holds; the index in the message's file descriptors of the body (the read
// end of a pipe the extension writes the body into while the call runs, or a
// file holding it), or -1 without one, and its size in bytes (-1 without
// one); the index of the sink (the write end of a pipe the extension reads
// while the call runs; a message without one is refused).
inline constexpr const char* k_request_type = "(ssshhx)";
// (status, text, -1): the HTTP status the scheme would have answered and the
// error text of a refusal or failure (empty otherwise); a 2xx answer's
// bytes went into the sink before the reply, as shell/ground/answer_sink.hpp
// says, and the reply carries no descriptor (its index is always -1).
inline constexpr const char* k_reply_type = "(ush)";
// The largest body the program takes from a page, and the largest answer
// the extension takes for one: 4 GiB. The message declares a body's size
// before anything is read, and a command other than a write takes a body
// into memory (binary_body::take_bytes); the engine's own limit for an
// ArrayBuffer lies about there, so no page makes a larger one, and no file
// the pages handle comes near it.
inline constexpr std::uint64_t k_most_bytes = std::uint64_t{4} << 30;
// What a pipe of the channel holds at most, where the system allows that
// much: fewer turns between the two ends for a large body.
inline constexpr std::size_t k_pipe_bytes = 1024 * 1024;

// The property of the main frame's window where the extension puts its entry
// point when the window object is made; the bridge script takes it from
// there (and removes it) before any page script runs.
inline constexpr const char* k_entry = "__zorvu_bytes__";

// A JavaScript expression for the bridge script: the entry point, taken off
// the window, or null when the extension is not loaded.
std::string entry_expression();

// A new pipe, both ends closed on exec, holding k_pipe_bytes where the
// system lets it: 0 (the read end in fds[0]), or the errno.
int new_pipe(int fds[2]);

// Puts `size` bytes at `data` into the pipe `fd`, their pages lent to it
// (vmsplice) rather than copied, waiting for room as the other end reads,
// until all are in or the event file `cancel` is signalled. The bytes must
// stay as they are until the other end has read them. 0, ECANCELED, or the
// errno of the failure (EPIPE when the other end closed; no SIGPIPE).
int lend_to_pipe(int fd, const void* data, std::size_t size, int cancel);

// Reads the next `size` bytes of the stream `fd` into `out`, waiting for
// them, unless the event file `cancel` is signalled first: 0, ECANCELED,
// EIO when the stream ends before, or the errno of the failure. `got`, when
// given, says how many came.
int read_stream(int fd, void* out, std::size_t size, int cancel, std::size_t* got = nullptr);

} // namespace shell::gtk::byte_channel
