#include "shell/platform/module_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace shell {

namespace {

namespace fs = std::filesystem;

bool owned_by_us_or_root(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

bool others_may_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

error untrusted(const fs::path& path, std::string_view why) {
    return make_error("untrusted", path.string() + " " + std::string(why));
}

// The folders above `path` up to the root: each one could swap what it
// holds unless only we or root may write it, or it is sticky.
noresult check_the_way(const fs::path& path) {
    for (fs::path p = path.parent_path();; p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return untrusted(p, std::strerror(errno));
        if (!owned_by_us_or_root(st)) return untrusted(p, "belongs to another user");
        if (others_may_write(st) && !(st.st_mode & S_ISVTX)) return untrusted(p, "may be written by others");
        if (p == p.parent_path()) return {};
    }
}

} // namespace

result<fs::path> trusted_module_folder(const fs::path& program, std::string_view relative) {
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(program.parent_path() / fs::path(relative), ec);
    if (ec) return make_error("missing", (program.parent_path() / relative).string() + ": " + ec.message());
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return make_error("missing", folder.string() + ": no such folder");
    if (!owned_by_us_or_root(st)) return untrusted(folder, "belongs to another user");
    if (others_may_write(st)) return untrusted(folder, "may be written by others");
    // Both ways there: the folder's own, and the program's (where a link on
    // the way, such as lib -> elsewhere, could be swapped).
    if (auto way = check_the_way(folder); !way) return way.take_error();
    if (auto way = check_the_way(program); !way) return way.take_error();
    // The engine loads every module there: each must be as safe as the folder.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        struct stat module {};
        if (::stat(entry.path().c_str(), &module) != 0) return untrusted(entry.path(), std::strerror(errno));
        if (!owned_by_us_or_root(module)) return untrusted(entry.path(), "belongs to another user");
        if (others_may_write(module)) return untrusted(entry.path(), "may be written by others");
    }
    if (ec) return untrusted(folder, ec.message());
    return folder;
}

} // namespace shell
