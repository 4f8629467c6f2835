#include "shell/plugins/store/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace shell::plugins::store {

namespace {

error os_error(std::string_view what, const std::string& path, int code) {
    return make_error("io", "failed to " + std::string(what) + " " + path + ": " + std::strerror(code));
}

class unique_fd {
public:
    explicit unique_fd(int fd) : m_fd(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }
    int close() {
        const int fd = m_fd;
        m_fd = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int m_fd;
};

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

noresult write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

noresult sync_folder(const std::string& folder) {
    unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return os_error("open", folder, errno);
    if (::fsync(fd.get()) != 0) return os_error("flush", folder, errno);
    return {};
}

} // namespace

bool is_bare_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

noresult ensure_private_folder(const std::string& folder) {
    // Parents first; each one made here is private as well.
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        const std::string parent = folder.substr(0, slash);
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return os_error("create", parent, errno);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error("create", folder, errno);
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return os_error("create", folder, errno);
    if (!S_ISDIR(st.st_mode)) return os_error("create", folder, ENOTDIR);
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return os_error("protect", folder, errno);
    return {};
}

result<std::optional<std::vector<std::uint8_t>>> read_store_file(const std::string& folder, const std::string& name) {
    const std::string path = join(folder, name);
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>{};
        return os_error("read", path, errno);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return os_error("read", path, errno);
    if (!S_ISREG(st.st_mode)) return os_error("read", path, EINVAL);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() * 2);
        const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("read", path, errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

noresult write_atomically(const std::string& folder, const std::string& name, std::span<const std::uint8_t> bytes) {
    const std::string target = join(folder, name);
    // A random suffix: two programs saving at once never share a new file.
    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%08x%08x", randombytes_random(), randombytes_random());
        temp = join(folder, "." + name + ".new-" + suffix);
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (raw < 0 && errno != EEXIST) return os_error("create", temp, errno);
    }
    if (raw < 0) return os_error("create", temp, EEXIST);
    unique_fd fd(raw);
    auto fail = [&](error e) -> noresult {
        fd.close();
        ::unlink(temp.c_str());
        return e;
    };
    // The mode asked for at creation is narrowed by the umask only; make it exact.
    if (::fchmod(fd.get(), 0600) != 0) return fail(os_error("protect", temp, errno));
    if (auto w = write_all(fd.get(), bytes, temp); !w) return fail(w.take_error());
    if (::fsync(fd.get()) != 0) return fail(os_error("flush", temp, errno));
    if (fd.close() != 0) return fail(os_error("write", temp, errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error("replace", target, errno));
    return sync_folder(folder);
}

result<std::string> move_aside(const std::string& folder, const std::string& name) {
    const std::string from = join(folder, name);
    for (int n = 1; n < 10000; ++n) {
        const std::string aside = name + ".unreadable-" + std::to_string(n);
        const std::string to = join(folder, aside);
        // Never onto a name that is taken: a rename that refuses to
        // replace, or (where the file system lacks it) a hard link.
        int moved = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
            moved = ::link(from.c_str(), to.c_str());
            if (moved == 0 && ::unlink(from.c_str()) != 0) return os_error("move aside", from, errno);
        }
        if (moved == 0) {
            if (auto s = sync_folder(folder); !s) return s.take_error();
            return aside;
        }
        if (errno != EEXIST) return os_error("move aside", from, errno);
    }
    return os_error("move aside", from, EEXIST);
}

} // namespace shell::plugins::store
