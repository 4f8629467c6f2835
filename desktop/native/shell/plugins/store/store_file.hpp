#pragma once

#include "shell/core/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The disk side of store files, in one private folder. Blocking.
namespace shell::plugins::store {

// A store is named by a bare file name: not empty, not "." or "..", no
// separator ('/' or '\'), no NUL.
bool is_bare_name(std::string_view name);

// Creates the folder (and missing parents) with mode 0700; a folder that
// is there already is set to 0700.
noresult ensure_private_folder(const std::string& folder);

// The file's bytes; nothing when there is no file.
result<std::optional<std::vector<std::uint8_t>>> read_store_file(const std::string& folder, const std::string& name);

// Replaces the file atomically: a new file beside it (mode 0600, created
// exclusively), all bytes written and flushed to disk, renamed over the
// old one, then the folder flushed. On any failure the new file is
// removed and the old one is left exactly as it was.
noresult write_atomically(const std::string& folder, const std::string& name, std::span<const std::uint8_t> bytes);

// Renames an unreadable file to "<name>.unreadable-<n>", with the first
// n from 1 that names nothing (nothing is ever replaced). The new name.
result<std::string> move_aside(const std::string& folder, const std::string& name);

} // namespace shell::plugins::store
