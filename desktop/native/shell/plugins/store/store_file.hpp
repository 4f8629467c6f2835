#pragma once

#include "shell/ground/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The disk side of store files, in one private folder. Blocking.
namespace shell::plugins::store {

// A store is named by a bare file name: not empty, not "." or "..", no
// separator ('/' or '\'), no NUL.
bool is_bare_name(std::string_view name);

// Creates the folder (and missing parents) with mode 0700; a folder that
// is there already is set to 0700.
noresult ensure_private_folder(const std::string& folder);

// Holds a store file's advisory lock (flock on the lock file
// ".<name>.lock" beside it, made 0600 on first use and never removed)
// until it goes: the meeting point of the program's copies (processes)
// that read and write the file. Held while a copy reads the file and while
// it merges and saves it, so that no copy writes between another's read
// and its write. A descriptor of its own each time, so two holders in one
// process exclude each other as well. Holds nothing when there is no
// folder yet, so no file either.
class file_lock {
public:
    static result<file_lock> take(const std::string& folder, const std::string& name);
    file_lock(file_lock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    file_lock& operator=(file_lock&&) = delete;
    ~file_lock();

private:
    explicit file_lock(int fd) : m_fd(fd) {}
    int m_fd;
};

// The name of a store file's lock file.
std::string lock_file_name(const std::string& name);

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
