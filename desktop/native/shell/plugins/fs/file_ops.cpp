/*
 * Reads, writes, lists, inspects, renames and removes entries on disk without following a link at
 * the path. Most operations open the entry's parent folder through open_parent and then act on the
 * bare name relative to that descriptor, so a later change higher up the path cannot redirect
 * them. The walk uses the path's `real` form, while errors quote its `shown` form. Whole-file
 * writes go through a temporary file and a rename; appends and targets that are not plain files
 * are written in place. Helpers return 0 or an errno, which the public functions turn into an
 * error.
 */
#include "shell/plugins/fs/file_ops.hpp"

#include "shell/core/real_path.hpp"
#include "shell/ground/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace shell::plugins::fs {

namespace {

// Takes the code as an argument so that errno and the codes returned by helpers are reported
// alike.
error os_error(std::string_view what, const std::string& path, int code) {
    return make_error("io", "failed to " + std::string(what) + " " + path + ": " + std::strerror(code));
}

// The nanoseconds are divided as integers, so the result is in whole milliseconds: 12 s and
// 345,678,901 ns give 12345.
double millis(const struct timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_nsec / 1'000'000; }

// An entry by its folder, opened without following a link on the way, and
// its name there.
struct entry_at {
    unique_fd folder{-1};
    std::string name;
};

result<entry_at> open_entry(const disk_path& path, std::string_view what) {
    entry_at out;
    if (const int code = open_parent(path.real, out.folder, out.name)) return os_error(what, path.shown, code);
    return out;
}

// The folder as a descriptor that can be read or flushed (the walk's
// handles are paths only).
unique_fd readable_folder(int folder, const std::string& name) {
    // O_DIRECTORY and O_NOFOLLOW make this fail on a file or a link, which remove_tree relies on
    // to tell them from folders. The name "." reopens the folder itself.
    return unique_fd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

} // namespace

namespace {

error too_large(const std::string& path, std::uint64_t limit) {
    return make_error("too_large", "failed to read " + path + ": the file is larger than " + std::to_string(limit) +
                                       " bytes, too large to read whole");
}

// The file open for reading, with what fstat says of it; not a folder.
result<std::pair<unique_fd, struct stat>> open_to_read(const disk_path& path) {
    auto at = open_entry(path, "read");
    if (!at) return at.take_error();
    // O_NOFOLLOW refuses a link that took the file's place, and O_NOCTTY keeps a terminal device
    // from becoming the process's controlling terminal.
    unique_fd fd(::openat(at->folder.get(), at->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (fd.get() < 0) return os_error("read", path.shown, errno);
    struct stat st {};
    // Asked of the descriptor, not the name, so the answer concerns the very file that will be
    // read.
    if (::fstat(fd.get(), &st) != 0) return os_error("read", path.shown, errno);
    // Opening a folder for reading succeeds, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) return os_error("read", path.shown, EISDIR);
    return std::pair<unique_fd, struct stat>(std::move(fd), st);
}

result<std::vector<std::uint8_t>> read_open(const std::string& path, int fd, const struct stat& st,
                                            std::uint64_t limit) {
    // A plain file over the limit is refused before any byte is read; one of exactly `limit` bytes
    // passes.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) return too_large(path, limit);
    std::vector<std::uint8_t> out;
    // A plain file starts with one byte more than its size, 101 for a file of 100. The size of a
    // pipe or device says nothing about its content, so those start with 65536.
    const std::size_t first = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 64 * 1024;
    // The limit counts here too, since a file can grow after fstat and a device has no size to
    // test. EFBIG then gets the same message as the early test.
    if (const int code = read_to_end(fd, out, first, limit)) {
        if (code == EFBIG) return too_large(path, limit);
        return os_error("read", path, code);
    }
    return out;
}

} // namespace

result<std::vector<std::uint8_t>> read_whole(const disk_path& path, std::uint64_t limit) {
    auto opened = open_to_read(path);
    if (!opened) return opened.take_error();
    return read_open(path.shown, opened->first.get(), opened->second, limit);
}

result<binary_body> open_whole(const disk_path& path, std::uint64_t limit) {
    auto opened = open_to_read(path);
    if (!opened) return opened.take_error();
    auto& [fd, st] = *opened;
    if (!S_ISREG(st.st_mode)) {
        auto bytes = read_open(path.shown, fd.get(), st, limit);
        if (!bytes) return bytes.take_error();
        return binary_body(std::move(*bytes));
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large(path.shown, limit);
    // The descriptor moves into the body, which carries the size that fstat gave.
    return binary_body::in_file(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

namespace {

noresult write_in_place(const std::string& shown, const entry_at& at, const byte_source& bytes, write_mode mode) {
    // Appending keeps the content and O_APPEND puts each write at the current end; otherwise the
    // file is emptied on opening.
    int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | (mode.append ? O_APPEND : O_TRUNC);
    if (mode.create) flags |= O_CREAT;
    // O_EXCL makes the open fail when the name exists, even as a link, so the test and the
    // creation are one step.
    if (mode.create_new) flags |= O_CREAT | O_EXCL;
    unique_fd fd(::openat(at.folder.get(), at.name.c_str(), flags, 0666));
    if (fd.get() < 0) return os_error("write", shown, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error("write", shown, errno);
    // Takes the execute bits off before any byte is written: 0755 becomes 0644. Devices are left
    // alone.
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) && ::fchmod(fd.get(), st.st_mode & 07666 & ~0111) != 0)
        return os_error("write", shown, errno);
    if (const int code = write_all(fd.get(), bytes)) return os_error("write", shown, code);
    // Some file systems report a failed write only on close, so its result counts as well.
    if (fd.close() != 0) return os_error("write", shown, errno);
    return {};
}

} // namespace

noresult write_bytes(const disk_path& path, const byte_source& bytes, write_mode mode) {
    auto at = open_entry(path, "write");
    if (!at) return at.take_error();
    struct stat st {};
    // A link counts as present even when its target is gone, because it is not followed.
    const bool present = ::fstatat(at->folder.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) return os_error("write", path.shown, errno);
    if (present && mode.create_new) return os_error("write", path.shown, EEXIST);
    if (!present && !mode.create) return os_error("write", path.shown, ENOENT);
    // Renaming over a device would replace the device with a plain file, so it is opened instead.
    // A link also comes this way and fails there on O_NOFOLLOW.
    if (mode.append || (present && !S_ISREG(st.st_mode))) return write_in_place(path.shown, *at, bytes, mode);

    // `keep_existing` carries `create_new` into the replacement, which covers a file that appears
    // after the test above.
    replace_options options{.temp_prefix = {}, .mode = 0666, .exact_mode = false, .keep_existing = mode.create_new};
    if (present) {
        // The old permissions carry over without execute or special bits: 04755 becomes 0644.
        options.mode = st.st_mode & 0666;
        options.exact_mode = true;
    }
    // For notes.txt the temporary name begins with .notes.txt.part- and lies in the same folder,
    // as a rename works only within one file system.
    const std::string prefix = "." + at->name + ".part-";
    options.temp_prefix = prefix;
    if (auto failed = replace_file_atomically_at(at->folder.get(), at->name, bytes, options))
        return os_error("write", path.shown, failed->code);
    // The rename is a change to the folder, so the folder is flushed too, or a crash could undo
    // it. The new file is already in place at this point.
    unique_fd folder = readable_folder(at->folder.get(), ".");
    if (folder.get() < 0 || ::fsync(folder.get()) != 0) return os_error("write", path.shown, errno);
    return {};
}

result<bool> exists(const disk_path& path) {
    entry_at at;
    int code = open_parent(path.real, at.folder, at.name);
    struct stat st {};
    if (code == 0 && ::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (code == 0) code = errno;
    // A missing entry or parent, or a parent that is not a folder, means "no". Any other failure,
    // such as a denied permission, leaves the question open and is reported as an error.
    if (code == ENOENT || code == ENOTDIR) return false;
    return os_error("look up", path.shown, code);
}

noresult make_directory(const disk_path& path, bool recursive) {
    if (recursive) {
        unique_fd made(-1);
        // Only the code matters here; the opened folder is closed on return.
        if (const int code = open_folder(path.real, made, true)) return os_error("create directory", path.shown, code);
        return {};
    }
    auto at = open_entry(path, "create directory");
    if (!at) return at.take_error();
    // Without `recursive` the parent must exist, and anything already at the name is an error. The
    // umask reduces 0777.
    if (::mkdirat(at->folder.get(), at->name.c_str(), 0777) != 0)
        return os_error("create directory", path.shown, errno);
    return {};
}

result<nlohmann::json> file_info(const disk_path& path) {
    auto at = open_entry(path, "stat");
    if (!at) return at.take_error();
    struct statx sx {};
    if (::statx(at->folder.get(), at->name.c_str(), AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW,
                STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return os_error("stat", path.shown, errno);
    const mode_t m = sx.stx_mode;
    auto ts = [](const struct statx_timestamp& t) { return timespec{t.tv_sec, static_cast<long>(t.tv_nsec)}; };
    nlohmann::json birth = nullptr;
    // The kernel sets this bit only when the file system supplied a birth time; otherwise the
    // field stays null.
    if (sx.stx_mask & STATX_BTIME) birth = millis(ts(sx.stx_btime));
    // `readonly` means that no write bit is set for anyone, not that this process may not write.
    // `mode` drops the type bits: 0100644 is reported as 0644, which is 420 in JSON.
    return nlohmann::json{
        {"isFile", S_ISREG(m)}, {"isDirectory", S_ISDIR(m)},         {"isSymlink", S_ISLNK(m)},
        {"size", sx.stx_size},  {"mtime", millis(ts(sx.stx_mtime))}, {"atime", millis(ts(sx.stx_atime))},
        {"birthtime", birth},   {"readonly", (m & 0222) == 0},       {"mode", m & 07777},
    };
}

namespace {

// The names in a folder, without "." and ".."; 0 or the errno.
int names_in(unique_fd folder, std::vector<std::string>& out) {
    // The stream takes the descriptor over only on success; on failure `folder` still closes it.
    DIR* dir = ::fdopendir(folder.get());
    if (!dir) return errno;
    folder.release(); // the stream owns it from here
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it must be zero before each call.
        errno = 0;
    }
    const int failure = errno;
    ::closedir(dir);
    return failure;
}

// Removes `name` in `folder` and, for a folder, all in it first; a link
// is removed, never followed. 0 or the errno.
int remove_tree(int folder, const std::string& name) {
    unique_fd inner = readable_folder(folder, name);
    if (inner.get() < 0) {
        // These two codes mean a file or a link, which is unlinked by name; any other code is a
        // real failure.
        if (errno != ENOTDIR && errno != ELOOP) return errno;
        return ::unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno;
    }
    const int inner_fd = inner.get();
    // names_in closes the descriptor it is given, while the removals below still need `inner_fd`,
    // hence the duplicate. The names are collected first, so that nothing is removed while the
    // folder is being read.
    unique_fd listed(::dup(inner_fd));
    if (listed.get() < 0) return errno;
    std::vector<std::string> names;
    if (const int code = names_in(std::move(listed), names)) return code;
    // Stops at the first failure; what was removed until then stays removed. One descriptor stays
    // open for each level of depth.
    for (const auto& n : names)
        if (const int code = remove_tree(inner_fd, n)) return code;
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

} // namespace

noresult remove_path(const disk_path& path, bool recursive) {
    auto at = open_entry(path, "remove");
    if (!at) return at.take_error();
    struct stat st {};
    const int folder = at->folder.get();
    const char* name = at->name.c_str();
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error("remove", path.shown, errno);
    int code = 0;
    // `recursive` changes nothing for a file or a link. A folder without it goes to the plain
    // call, which fails unless the folder is empty.
    if (S_ISDIR(st.st_mode) && recursive) code = remove_tree(folder, at->name);
    else if (::unlinkat(folder, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) code = errno;
    if (code) return os_error("remove", path.shown, code);
    return {};
}

noresult rename_path(const disk_path& from, const disk_path& to) {
    auto failed = [&](int code) {
        return make_error("io", "failed to rename " + from.shown + " to " + to.shown + ": " + std::strerror(code));
    };
    entry_at a, b;
    if (const int code = open_parent(from.real, a.folder, a.name)) return failed(code);
    if (const int code = open_parent(to.real, b.folder, b.name)) return failed(code);
    // Replaces a file already at the target, and fails when the two folders are on different file
    // systems.
    if (::renameat(a.folder.get(), a.name.c_str(), b.folder.get(), b.name.c_str()) != 0) return failed(errno);
    return {};
}

result<nlohmann::json> list_directory(const disk_path& path) {
    auto at = open_entry(path, "read directory");
    if (!at) return at.take_error();
    unique_fd fd = readable_folder(at->folder.get(), at->name);
    if (fd.get() < 0) return os_error("read directory", path.shown, errno);
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return os_error("read directory", path.shown, errno);
    // The number stays valid for fstatat until closedir, which closes it.
    const int dir_fd = fd.release(); // the stream owns it from here
    nlohmann::json out = nlohmann::json::array();
    errno = 0;
    int failure = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        // Some file systems do not give the type with the name, so it is looked up. If that fails,
        // the entry is still listed, with all three flags false, as a socket or pipe is.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode)   ? DT_DIR
                       : S_ISREG(st.st_mode) ? DT_REG
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_UNKNOWN;
        }
        out.push_back({{"name", name},
                       {"isDirectory", type == DT_DIR},
                       {"isFile", type == DT_REG},
                       {"isSymlink", type == DT_LNK}});
        errno = 0;
    }
    // Saved before closedir can change errno. A failure discards the entries read so far.
    failure = errno;
    ::closedir(dir);
    if (failure) return os_error("read directory", path.shown, failure);
    return out;
}

} // namespace shell::plugins::fs
