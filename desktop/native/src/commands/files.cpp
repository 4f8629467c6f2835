/*
 * Writes a page's bytes into the Downloads folder and hands existing files to the desktop to open.
 * save_file settles folder and name on the calling thread, then moves path, bytes and responder
 * into a write_job, which calls replace_file on the blocking pool. open_file checks its path and
 * leaves the answer to the opener plug-in's callback. The responder moves along with the work, so
 * one holder at a time owes the answer, and early returns reject it first.
 */
#include "commands/files.hpp"

#include "commands/os_error.hpp"
#include "commands/utf8.hpp"

#include "shell/ground/file_io.hpp"
#include "shell/plugins/opener/opener_plugin.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace zorvu {

namespace {

shell::error os_error(int code) { return shell::make_error("io", os_error_text(code)); }

// Declaring the move constructor removes copying, so two jobs can never owe the same answer.
class write_job {
public:
    write_job(std::string path, std::vector<std::uint8_t> content, shell::responder answer)
        : m_path(std::move(path)), m_content(std::move(content)), m_answer(std::move(answer)) {}
    write_job(write_job&&) = default;
    // Runs for moved-from jobs as well, so answered() must hold once the responder has been moved
    // away.
    ~write_job() {
        if (!m_answer.answered()) m_answer.reject(std::string(k_background_task_failed));
    }

    void operator()() {
        try {
            if (auto written = replace_file(m_path, m_content); !written) return m_answer.reject(written.err().message);
            // A path may hold arbitrary bytes; only the answer is repaired, the file keeps its raw
            // name.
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
    // "C:\tmp\a.txt" gives "a.txt"; "dir/" leaves an empty name, refused below.
    const auto cut = file_name.find_last_of("\\/:");
    const std::string_view name = cut == std::string_view::npos ? file_name : file_name.substr(cut + 1);
    if (name.empty() || name == "." || name == "..")
        return shell::make_error("invalid_name",
                                 "invalid file name \"" + lossy_utf8(file_name) + "\": it names no file");
    if (name.find('\0') != std::string_view::npos)
        return shell::make_error("invalid_name", "invalid file name: it contains a NUL character");
    return std::string(name);
}

std::optional<std::string> downloads_folder(const shell::app& application) {
    std::string folder = application.paths().resolve(shell::base_directory::download);
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as one.
    if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return folder;
}

shell::noresult replace_file(const std::string& path, std::span<const std::uint8_t> content) {
    // A true value here means failure and carries the errno code.
    if (auto failed = shell::replace_file_atomically(path, content, {.temp_prefix = ".zorvu-save-", .mode = 0666}))
        return os_error(failed->code);
    // The rename itself lasts once the folder is flushed; the content is in
    // place either way, so a folder that cannot be flushed is not an error.
    (void)shell::flush_folder(shell::folder_of(path));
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
    // downloads_folder never gives an empty string, so back() has a character to read.
    if (path.back() != '/') path += '/';
    path += *name;
    application.spawn_blocking(make_write_job(std::move(path), std::move(content), std::move(answer)));
}

void open_file(shell::app& application, std::string path, shell::responder answer) {
    // stat stops at the first NUL, so it would check a shorter path than the one passed on.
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
