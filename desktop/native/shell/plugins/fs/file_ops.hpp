#pragma once

#include "shell/core/real_path.hpp"
#include "shell/ground/binary_body.hpp"
#include "shell/ground/file_io.hpp"
#include "shell/ground/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The disk operations behind the fs commands, on paths that the scope has
// admitted. Each opens what the scope tested: the path as it lay on the
// disk, walked from the root without following any link (core/real_path.hpp),
// so a link put in the way since makes it fail instead of leading
// elsewhere. Blocking: run them on the blocking pool. Errors read
// "failed to <what> <path>: <reason>".
namespace shell::plugins::fs {

// A whole file is held in memory; beyond this it is refused, not read.
inline constexpr std::uint64_t k_max_whole_file = std::uint64_t{1} << 30;

result<std::vector<std::uint8_t>> read_whole(const disk_path& path, std::uint64_t limit = k_max_whole_file);
// The same file for an answer that may be a file: a plain file is opened
// and its size taken (its bytes are copied later, by the transport, in the
// kernel); anything else is read whole into memory. The same refusals.
result<binary_body> open_whole(const disk_path& path, std::uint64_t limit = k_max_whole_file);

struct write_mode {
    bool append = false;     // add at the end instead of replacing the content
    bool create = true;      // create a missing file
    bool create_new = false; // only create: a file (or link) already there is an error
};
// Writes a whole file in one step: a new file beside it, flushed to disk,
// then renamed over the old one (which keeps its mode), both in the folder
// that was opened, so a write that fails halfway (a full disk) leaves the
// old file as it was and no part of the new one. With `create_new` nothing
// already at the path is replaced, even when it appears while the file is
// written. Appends, and paths that are not plain files (a device), are
// written in place; a link is never written through. The file keeps no
// execute bit: what is written came from outside and must not become
// runnable by being saved. The bytes may come from a file (a request body
// in a memory file), copied by the kernel.
noresult write_bytes(const disk_path& path, const byte_source& bytes, write_mode mode = {});
inline noresult write_bytes(const disk_path& path, std::span<const std::uint8_t> bytes, write_mode mode = {}) {
    return write_bytes(path, byte_source(bytes), mode);
}

// Whether something exists at the path.
result<bool> exists(const disk_path& path);
noresult make_directory(const disk_path& path, bool recursive);
// {isFile, isDirectory, isSymlink, size, mtime, atime, birthtime, readonly,
// mode}: times in milliseconds since the epoch (birthtime null when the
// file system does not keep it), of the entry at `real` itself.
result<nlohmann::json> file_info(const disk_path& path);
// A file, a link or an empty folder; with `recursive` a folder and all in
// it (links are removed, never followed).
noresult remove_path(const disk_path& path, bool recursive);
noresult rename_path(const disk_path& from, const disk_path& to);
// [{name, isDirectory, isFile, isSymlink}] without "." and "..", in the
// order the folder gives; a link is reported as a link, not followed.
result<nlohmann::json> list_directory(const disk_path& path);

} // namespace shell::plugins::fs
