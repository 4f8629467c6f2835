#include "commands/files.hpp"

#include "commands/os_error.hpp"
#include "commands/utf8.hpp"

#include "shell/plugins/opener/opener_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace zorvu {

namespace {

shell::error os_error(int code) { return shell::make_error("io", os_error_text(code)); }

// Closes on every path out.
class file_descriptor {
public:
    explicit file_descriptor(int fd) : m_fd(fd) {}
    ~file_descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

std::string random_suffix() {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::random_device random;
    std::string out;
    for (int i = 0; i < 16; ++i) out += k_hex[random() & 15];
    return out;
}

shell::noresult write_all(int fd, std::span<const std::uint8_t> content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        if (n == 0) return shell::make_error("io", "failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The folder part of `path`, its last '/' included.
std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

class write_job {
public:
    write_job(std::string path, std::vector<std::uint8_t> content, shell::responder answer)
        : m_path(std::move(path)), m_content(std::move(content)), m_answer(std::move(answer)) {}
    write_job(write_job&&) = default;
    ~write_job() {
        if (!m_answer.answered()) m_answer.reject(std::string(k_background_task_failed));
    }

    void operator()() {
        try {
            if (auto written = replace_file(m_path, m_content); !written) return m_answer.reject(written.err().message);
            m_answer.resolve(lossy_utf8(m_path));
        } catch (...) {
            m_answer.reject(std::string(k_background_task_failed));
        }
    }

private:
    std::string m_path;
    std::vector<std::uint8_t> m_content;
    shell::responder m_answer;
};

} // namespace

shell::result<std::string> final_component(std::string_view file_name) {
    const auto cut = file_name.find_last_of("\\/:");
    const std::string_view name = cut == std::string_view::npos ? file_name : file_name.substr(cut + 1);
    if (name.empty() || name == "." || name == "..")
        return shell::make_error("invalid_name", "invalid file name \"" + lossy_utf8(file_name) + "\": it names no file");
    if (name.find('\0') != std::string_view::npos)
        return shell::make_error("invalid_name", "invalid file name: it contains a NUL character");
    return std::string(name);
}

std::optional<std::string> downloads_folder(const shell::app& application) {
    std::string folder = application.paths().resolve(shell::base_directory::download);
    struct stat st {};
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return folder;
}

shell::noresult replace_file(const std::string& path, std::span<const std::uint8_t> content) {
    const std::string folder = folder_of(path);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = folder + ".zorvu-save-" + random_suffix();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return os_error(errno);
    }
    if (fd < 0) return os_error(EEXIST);
    file_descriptor file(fd);
    const auto fail = [&](shell::error e) -> shell::noresult {
        ::unlink(temp.c_str());
        return e;
    };
    if (auto written = write_all(file.get(), content); !written) return fail(written.take_error());
    if (::fsync(file.get()) != 0) return fail(os_error(errno));
    if (::close(file.release()) != 0) return fail(os_error(errno));
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(os_error(errno));
    // The rename itself lasts once the folder is flushed.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

shell::task make_write_job(std::string path, std::vector<std::uint8_t> content, shell::responder answer) {
    return write_job(std::move(path), std::move(content), std::move(answer));
}

void save_file(shell::app& application, std::string_view file_name, std::vector<std::uint8_t> content,
               shell::responder answer) {
    const auto folder = downloads_folder(application);
    if (!folder) return answer.reject(std::string(k_unknown_path));
    auto name = final_component(file_name);
    if (!name) return answer.reject(name.err().message);
    std::string path = *folder;
    if (path.back() != '/') path += '/';
    path += *name;
    application.spawn_blocking(make_write_job(std::move(path), std::move(content), std::move(answer)));
}

void open_file(shell::app& application, std::string path, shell::responder answer) {
    if (path.find('\0') != std::string::npos) return answer.reject("invalid path: it contains a NUL character");
    if (path.empty() || path.front() != '/') return answer.reject("not an absolute path: " + lossy_utf8(path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return answer.reject(os_error_text(errno));
    // Only files: a folder, a device or a pipe is not handed to the desktop.
    if (!S_ISREG(st.st_mode)) return answer.reject("not a regular file: " + lossy_utf8(path));
    auto* opener = application.plugin<shell::plugins::opener_plugin>();
    if (!opener) return answer.reject("the opener plug-in is not registered");
    opener->open_path(std::move(path), [answer = std::move(answer)](shell::noresult opened) mutable {
        if (!opened) return answer.reject(opened.err().message);
        answer.resolve(nullptr);
    });
}

} // namespace zorvu
