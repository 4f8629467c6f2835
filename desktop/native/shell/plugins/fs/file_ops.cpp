#include "shell/plugins/fs/file_ops.hpp"

#include "shell/core/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace shell::plugins::fs {

namespace {

error os_error(std::string_view what, const std::string& path, int code) {
    return make_error("io", "failed to " + std::string(what) + " " + path + ": " + std::strerror(code));
}

double millis(const struct timespec& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_nsec / 1'000'000; }

} // namespace

namespace {

error too_large(const std::string& path, std::uint64_t limit) {
    return make_error("too_large", "failed to read " + path + ": the file is larger than " + std::to_string(limit) +
                                       " bytes, too large to read whole");
}

// The file open for reading, with what fstat says of it; not a folder.
result<std::pair<unique_fd, struct stat>> open_to_read(const std::string& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return os_error("read", path, errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return os_error("read", path, errno);
    if (S_ISDIR(st.st_mode)) return os_error("read", path, EISDIR);
    return std::pair<unique_fd, struct stat>(std::move(fd), st);
}

result<std::vector<std::uint8_t>> read_open(const std::string& path, int fd, const struct stat& st,
                                            std::uint64_t limit) {
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) return too_large(path, limit);
    std::vector<std::uint8_t> out;
    const std::size_t first = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 64 * 1024;
    if (const int code = read_to_end(fd, out, first, limit)) {
        if (code == EFBIG) return too_large(path, limit);
        return os_error("read", path, code);
    }
    return out;
}

} // namespace

result<std::vector<std::uint8_t>> read_whole(const std::string& path, std::uint64_t limit) {
    auto opened = open_to_read(path);
    if (!opened) return opened.take_error();
    return read_open(path, opened->first.get(), opened->second, limit);
}

result<binary_body> open_whole(const std::string& path, std::uint64_t limit) {
    auto opened = open_to_read(path);
    if (!opened) return opened.take_error();
    auto& [fd, st] = *opened;
    if (!S_ISREG(st.st_mode)) {
        auto bytes = read_open(path, fd.get(), st, limit);
        if (!bytes) return bytes.take_error();
        return binary_body(std::move(*bytes));
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large(path, limit);
    return binary_body::in_file(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

namespace {

noresult write_in_place(const std::string& path, const byte_source& bytes, write_mode mode) {
    int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (mode.append ? O_APPEND : O_TRUNC);
    if (mode.create) flags |= O_CREAT;
    if (mode.create_new) flags |= O_CREAT | O_EXCL;
    unique_fd fd(::open(path.c_str(), flags, 0666));
    if (fd.get() < 0) return os_error("write", path, errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return os_error("write", path, errno);
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) && ::fchmod(fd.get(), st.st_mode & 07666 & ~0111) != 0)
        return os_error("write", path, errno);
    if (const int code = write_all(fd.get(), bytes)) return os_error("write", path, code);
    if (fd.close() != 0) return os_error("write", path, errno);
    return {};
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

} // namespace

noresult write_bytes(const std::string& path, const byte_source& bytes, write_mode mode) {
    struct stat st{};
    const bool present = ::lstat(path.c_str(), &st) == 0;
    if (!present && errno != ENOENT) return os_error("write", path, errno);
    if (present && mode.create_new) return os_error("write", path, EEXIST);
    if (!present && !mode.create) return os_error("write", path, ENOENT);
    if (mode.append || (present && !S_ISREG(st.st_mode))) return write_in_place(path, bytes, mode);

    replace_options options{.temp_prefix = {}, .mode = 0666, .exact_mode = false, .keep_existing = mode.create_new};
    if (present) {
        options.mode = st.st_mode & 0666;
        options.exact_mode = true;
    }
    const std::string prefix = "." + base_name(path) + ".part-";
    options.temp_prefix = prefix;
    if (auto failed = replace_file_atomically(path, bytes, options)) return os_error("write", path, failed->code);
    if (auto failed = flush_folder(folder_of(path))) return os_error("write", path, failed->code);
    return {};
}

result<bool> exists(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return os_error("look up", path, errno);
}

noresult make_directory(const std::string& path, bool recursive) {
    if (!recursive) {
        if (::mkdir(path.c_str(), 0777) != 0) return os_error("create directory", path, errno);
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return make_error("io", "failed to create directory " + path + ": " + ec.message());
    return {};
}

result<nlohmann::json> file_info(const std::string& path, bool follow) {
    struct statx sx{};
    const int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return os_error("stat", path, errno);
    const mode_t m = sx.stx_mode;
    auto ts = [](const struct statx_timestamp& t) { return timespec{t.tv_sec, static_cast<long>(t.tv_nsec)}; };
    nlohmann::json birth = nullptr;
    if (sx.stx_mask & STATX_BTIME) birth = millis(ts(sx.stx_btime));
    return nlohmann::json{
        {"isFile", S_ISREG(m)},
        {"isDirectory", S_ISDIR(m)},
        {"isSymlink", S_ISLNK(m)},
        {"size", sx.stx_size},
        {"mtime", millis(ts(sx.stx_mtime))},
        {"atime", millis(ts(sx.stx_atime))},
        {"birthtime", birth},
        {"readonly", (m & 0222) == 0},
        {"mode", m & 07777},
    };
}

noresult remove_path(const std::string& path, bool recursive) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return os_error("remove", path, errno);
    if (S_ISDIR(st.st_mode)) {
        if (!recursive) {
            if (::rmdir(path.c_str()) != 0) return os_error("remove", path, errno);
            return {};
        }
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) return make_error("io", "failed to remove " + path + ": " + ec.message());
        return {};
    }
    if (::unlink(path.c_str()) != 0) return os_error("remove", path, errno);
    return {};
}

noresult rename_path(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return make_error("io", "failed to rename " + from + " to " + to + ": " + std::strerror(errno));
    return {};
}

result<nlohmann::json> list_directory(const std::string& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return os_error("read directory", path, errno);
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return os_error("read directory", path, errno);
    const int dir_fd = fd.release(); // the stream owns it from here
    nlohmann::json out = nlohmann::json::array();
    errno = 0;
    int failure = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st{};
            if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
        out.push_back({{"name", name},
                       {"isDirectory", type == DT_DIR},
                       {"isFile", type == DT_REG},
                       {"isSymlink", type == DT_LNK}});
        errno = 0;
    }
    failure = errno;
    ::closedir(dir);
    if (failure) return os_error("read directory", path, failure);
    return out;
}

} // namespace shell::plugins::fs
