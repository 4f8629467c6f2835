#pragma once

#include "http/message.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvu::storage {

// What an upload says about its object besides its Content-Type, kept with
// the object and returned on every GET and HEAD of it: the user-defined
// x-amz-meta-* headers (names in lower case) and the content headers a
// client sets for later readers (Cache-Control, Content-Disposition,
// Content-Encoding, Content-Language, Expires).
//
// Stored as one text, a line "name:value" per header: a name holds no ":"
// and a value no line break, so the text reads back exactly.
inline constexpr std::size_t k_max_user_metadata = 2048; // bytes of x-amz-meta-* names and values, as S3 counts

// The metadata text of an upload, or 400 MetadataTooLarge.
std::optional<api_response> read_upload_metadata(const api_request& request, std::string& text);
// The headers a stored metadata text gives back.
std::vector<std::pair<std::string, std::string>> metadata_headers(std::string_view text);

} // namespace zorvu::storage
