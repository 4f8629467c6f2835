#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace shell {

// A zeroed buffer of `size` bytes for a whole file or request body. A large
// one is asked for in 2 MiB pages: filling 50 MiB page by page costs
// thousands of page faults (dearer still in a virtual machine), in huge
// pages a few dozen. Only a hint; the buffer is the same either way.
std::vector<std::uint8_t> make_byte_buffer(std::size_t size);

// Grows `buffer` to `size` bytes (zeroed), with the same hint.
void grow_byte_buffer(std::vector<std::uint8_t>& buffer, std::size_t size);

} // namespace shell
