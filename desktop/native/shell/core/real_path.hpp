#pragma once

#include "shell/ground/file_io.hpp"

#include <string>
#include <string_view>

// Paths as they lie on the disk: where the symbolic links in them lead, and
// folders opened along such a path without following any link, so that
// what is opened is what was tested. Blocking (they ask the disk).
namespace shell {

// A path as a call named it (absolute, normalised: the one errors name),
// and where it was found to lie (`real`: no link in it but, where the last
// name is kept, that one), the one opened.
struct disk_path {
    std::string shown;
    std::string real;
};

// How the last name of a path is taken when it is a link: followed (a
// read, a write, a listing), or kept as the entry itself (lstat, remove,
// rename, a create that must not replace anything).
enum class last_link { follow, keep };

// More links than this in one path (a loop) and the rest is left as
// written, which the walk below then refuses.
inline constexpr int k_max_links = 40;

// `path` (absolute, normalised) with every link in it replaced by where it
// points, as far as the folders and links on the way exist; what does not
// exist (yet) is kept as written, so the answer is where a file created
// at `path` would be. Absolute and normalised.
std::string resolve_links(std::string_view path, last_link last = last_link::follow);

// Opens the folder `real` (absolute, normalised, as resolve_links gives
// it) as a handle for the *at calls (O_PATH), walking from the root one
// name at a time and following no link: a link found on the way (put there
// since the path was resolved) makes it fail. With `create`, missing
// folders are made on the way. 0, or the errno of the failure (ENOTDIR for
// a link or a file on the way).
int open_folder(std::string_view real, unique_fd& out, bool create = false);

// The folder that holds `real`, opened so, and the name in it ("." for the
// root). 0 or the errno of the failure.
int open_parent(std::string_view real, unique_fd& folder, std::string& name);

} // namespace shell
