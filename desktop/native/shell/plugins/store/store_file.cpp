/*
 * Reads, replaces, locks and sets aside store files in a private folder, using POSIX calls and
 * reporting failures as "io" errors with the path and the system's message. The functions share no
 * state beyond the folder on disk, and reading or writing does not take the lock by itself. A
 * caller that reads, merges and writes must therefore hold a file_lock across the whole sequence.
 * Changes of a name are followed by a flush of the folder, so that they last through a crash.
 */
#include "shell/plugins/store/store_file.hpp"

#include "shell/ground/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shell::plugins::store {

namespace {

// Takes the code as an argument, so it is read before the message is built and errno can change.
error os_error(std::string_view what, const std::string& path, int code) {
    return make_error("io", "failed to " + std::string(what) + " " + path + ": " + std::strerror(code));
}

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

noresult sync_folder(const std::string& folder) {
    if (auto f = flush_folder(folder)) return os_error(f->step, f->path, f->code);
    return {};
}

} // namespace

bool is_bare_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The length 3 is given because the set contains a NUL, where a plain literal would end.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

noresult ensure_private_folder(const std::string& folder) {
    // Parents first; each one made here is private as well.
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        const std::string parent = folder.substr(0, slash);
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return os_error("create", parent, errno);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error("create", folder, errno);
    struct stat st {};
    // EEXIST also comes back for a plain file of that name, so the type has to be checked here.
    if (::stat(folder.c_str(), &st) != 0) return os_error("create", folder, errno);
    if (!S_ISDIR(st.st_mode)) return os_error("create", folder, ENOTDIR);
    // The mask includes the set-id and sticky bits, so a mode of 01700 is reset as well. It also
    // repairs a new folder whose bits the umask reduced.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return os_error("protect", folder, errno);
    return {};
}

std::string lock_file_name(const std::string& name) { return "." + name + ".lock"; }

result<file_lock> file_lock::take(const std::string& folder, const std::string& name) {
    const std::string path = join(folder, lock_file_name(name));
    // O_NOFOLLOW makes a symbolic link in place of the lock file an error.
    unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
        // With O_CREAT, a missing lock file is created, so ENOENT points to the folder. The caller
        // gets a holder that locks nothing.
        if (errno == ENOENT) return file_lock(-1); // no folder
        return os_error("lock", path, errno);
    }
    // Waits until other holders let go; a signal that interrupts the wait just starts it again.
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return os_error("lock", path, errno);
    return file_lock(fd.release());
}

file_lock::~file_lock() {
    if (m_fd >= 0) ::close(m_fd); // and with it the lock
}

result<std::optional<std::vector<std::uint8_t>>> read_store_file(const std::string& folder, const std::string& name) {
    const std::string path = join(folder, name);
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>{};
        return os_error("read", path, errno);
    }
    struct stat st {};
    // Asks the open descriptor rather than the path, so the type and size belong to the file being
    // read. A folder or device is refused with EINVAL.
    if (::fstat(fd.get(), &st) != 0) return os_error("read", path, errno);
    if (!S_ISREG(st.st_mode)) return os_error("read", path, EINVAL);
    std::vector<std::uint8_t> bytes;
    if (const int code = read_to_end(fd.get(), bytes, static_cast<std::size_t>(st.st_size) + 1))
        return os_error("read", path, code);
    return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

noresult write_atomically(const std::string& folder, const std::string& name, std::span<const std::uint8_t> bytes) {
    // For "a.json" the temporary name starts with ".a.json.new-", in the same folder, since a
    // rename cannot cross file systems.
    const std::string prefix = "." + name + ".new-";
    if (auto f = replace_file_atomically(join(folder, name), bytes,
                                         {.temp_prefix = prefix, .mode = 0600, .exact_mode = true}))
        return os_error(f->step, f->path, f->code);
    return sync_folder(folder);
}

result<std::string> move_aside(const std::string& folder, const std::string& name) {
    const std::string from = join(folder, name);
    // If "a.json.unreadable-1" exists, the rename fails with EEXIST and the loop tries 2. After
    // 9999 taken names it gives up with that same error.
    for (int n = 1; n < 10000; ++n) {
        const std::string aside = name + ".unreadable-" + std::to_string(n);
        const std::string to = join(folder, aside);
        // Never onto a name that is taken: a rename that refuses to
        // replace, or (where the file system lacks it) a hard link.
        int moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
            moved = ::link(from.c_str(), to.c_str());
            // The link already holds the content under the new name, so a failed unlink leaves the
            // file under both names and is reported as an error.
            if (moved == 0 && ::unlink(from.c_str()) != 0) return os_error("move aside", from, errno);
        }
        if (moved == 0) {
            if (auto s = sync_folder(folder); !s) return s.take_error();
            return aside;
        }
        // Reached with the errno of the rename or, after the fallback, of the link. Both report a
        // taken name as EEXIST.
        if (errno != EEXIST) return os_error("move aside", from, errno);
    }
    return os_error("move aside", from, EEXIST);
}

} // namespace shell::plugins::store
