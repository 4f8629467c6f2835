#include "shell/plugins/autostart/autostart_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/core/file_io.hpp"
#include "shell/plugins/autostart/entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shell::plugins {

namespace {

// An entry is a few lines; beyond this the file is not read.
constexpr std::uint64_t k_max_entry_size = 64 * 1024;

error os_error(std::string_view what, const std::string& path, int code) {
    return make_error("io", "failed to " + std::string(what) + " " + path + ": " + std::strerror(code));
}

// The entry's text; nothing when there is none.
result<std::optional<std::string>> read_entry(const std::string& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return os_error("read", path, errno);
    }
    std::vector<std::uint8_t> bytes;
    if (const int code = read_to_end(fd.get(), bytes, 4096, k_max_entry_size)) return os_error("read", path, code);
    return std::optional<std::string>(std::string(bytes.begin(), bytes.end()));
}

// The autostart folder, made (private) when it is missing.
noresult ensure_folder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error("create", folder, errno);
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return os_error("create", folder, errno);
    if (!S_ISDIR(st.st_mode)) return os_error("create", folder, ENOTDIR);
    return {};
}

noresult write_entry(const std::string& path, const std::string& text) {
    if (auto made = ensure_folder(folder_of(path)); !made) return made;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto failed = replace_file_atomically(path, bytes, {.temp_prefix = ".autostart-"}))
        return os_error("write", path, failed->code);
    if (auto failed = flush_folder(folder_of(path))) return os_error("write", path, failed->code);
    return {};
}

noresult remove_entry(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error("remove", path, errno);
    return {};
}

// Runs `work` on the blocking pool and answers with what it gives.
template <class Work>
void run_blocking(invocation& call, Work work) {
    call.app->spawn_blocking([work = std::move(work), r = std::move(call.responder)]() mutable {
        auto done = work();
        if (!done) return r.reject(done.err().message);
        if constexpr (std::is_same_v<std::decay_t<decltype(done)>, noresult>) r.resolve(nullptr);
        else r.resolve(std::move(*done));
    });
}

} // namespace

autostart_plugin::autostart_plugin() : plugin("autostart") {
    // {} -> whether the entry is there and starts the program.
    add_command("is_enabled", "allow-is-enabled", [this](invocation call) {
        auto path = entry_path();
        if (!path) return call.responder.reject(path.err().message);
        run_blocking(call, [p = std::move(*path)]() -> result<bool> {
            auto text = read_entry(p);
            if (!text) return text.take_error();
            return text->has_value() && autostart::starts_at_login(**text);
        });
    });
    // {} -> null: writes (or replaces) the entry.
    add_command("enable", "allow-enable", [this](invocation call) {
        auto path = entry_path();
        if (!path) return call.responder.reject(path.err().message);
        auto exec = autostart::exec_line(m_app->platform().launch_command());
        if (!exec) return call.responder.reject(exec.err().message);
        const auto& config = m_app->config();
        run_blocking(call, [p = std::move(*path),
                            text = autostart::entry_text(config.product_name, *exec, config.identifier)] {
            return write_entry(p, text);
        });
    });
    // {} -> null: removes the entry; none there is no error.
    add_command("disable", "allow-disable", [this](invocation call) {
        auto path = entry_path();
        if (!path) return call.responder.reject(path.err().message);
        run_blocking(call, [p = std::move(*path)] { return remove_entry(p); });
    });
}

noresult autostart_plugin::setup(app& application, const nlohmann::json&) {
    m_app = &application;
    return {};
}

result<std::string> autostart_plugin::entry_path() const {
    const std::string config_home = m_app->platform().folders().config_home;
    if (config_home.empty() || config_home.front() != '/')
        return make_error("autostart", "the configuration folder is not known");
    return config_home + "/autostart/" + m_app->config().identifier + ".desktop";
}

} // namespace shell::plugins
