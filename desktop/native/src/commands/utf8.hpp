#pragma once

#include <string>
#include <string_view>

namespace zorvu {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view text);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD, for
// texts that go to a page (a JSON string must be UTF-8).
std::string lossy_utf8(std::string_view text);

} // namespace zorvu
