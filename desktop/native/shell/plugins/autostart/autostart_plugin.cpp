/*
 * Answers the autostart commands by reading, writing or deleting one desktop entry file. A command
 * first works out the path, and for enabling also copies the configuration and folders it needs;
 * the file work then goes as a closure into a queue that a single blocking-pool task empties in
 * order. So a disable asked after an enable cannot overtake it, and the closures need nothing from
 * the plugin itself. Set-up must come first, since it stores the application the paths come from;
 * it also queues an update of an entry that starts another command.
 */
#include "shell/plugins/autostart/autostart_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/ground/file_io.hpp"
#include "shell/plugins/autostart/entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace shell::plugins {

namespace {

// An entry is a few lines; beyond this the file is not read.
constexpr std::uint64_t k_max_entry_size = 64 * 1024;

// The code comes in as a value, so building the message cannot change errno before it is used, and
// codes that helpers return instead of setting errno fit as well.
error os_error(std::string_view what, const std::string& path, int code) {
    return make_error("io", "failed to " + std::string(what) + " " + path + ": " + std::strerror(code));
}

// The entry's text; nothing when there is none.
result<std::optional<std::string>> read_entry(const std::string& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        // A missing file is a normal answer and not an error, so callers can tell "no entry" from
        // "could not look".
        if (errno == ENOENT) return std::optional<std::string>{};
        return os_error("read", path, errno);
    }
    std::vector<std::uint8_t> bytes;
    if (const int code = read_to_end(fd.get(), bytes, 4096, k_max_entry_size)) return os_error("read", path, code);
    return std::optional<std::string>(std::string(bytes.begin(), bytes.end()));
}

// The autostart folder, made (private) when it is missing.
noresult ensure_folder(const std::string& folder) {
    // Whatever already has this name passes here, even a plain file, so the stat below has to tell
    // them apart. mkdir makes one level only: the folder above must exist.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_error("create", folder, errno);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return os_error("create", folder, errno);
    if (!S_ISDIR(st.st_mode)) return os_error("create", folder, ENOTDIR);
    return {};
}

// The order matters: the folder must exist before the file can be put in it, and it is flushed
// last, once the new file is in place. A failed flush is therefore reported although the entry may
// already have been replaced.
noresult write_entry(const std::string& path, const std::string& text) {
    if (auto made = ensure_folder(folder_of(path)); !made) return made;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto failed = replace_file_atomically(path, bytes, {.temp_prefix = ".autostart-"}))
        return os_error("write", path, failed->code);
    if (auto failed = flush_folder(folder_of(path))) return os_error("write", path, failed->code);
    return {};
}

// ENOENT counts as success, so the call can be repeated; it also covers a missing autostart
// folder.
noresult remove_entry(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error("remove", path, errno);
    return {};
}

// The application's installed desktop entry: <identifier>.desktop in the
// applications folder of the user's data home, else of the first system
// data folder that has one (the freedesktop order of precedence).
std::optional<std::string> installed_entry(const user_folders& folders, const std::string& identifier) {
    std::vector<std::string> roots{folders.data_home};
    roots.insert(roots.end(), folders.data_dirs.begin(), folders.data_dirs.end());
    for (const auto& root : roots) {
        // A relative root would be looked up from the working directory, so it is skipped like an
        // empty one.
        if (root.empty() || root.front() != '/') continue;
        auto text = read_entry(root + "/applications/" + identifier + ".desktop");
        // An entry that cannot be read is treated like a missing one: the search goes on with the
        // next folder.
        if (text && *text) return std::move(**text);
    }
    return std::nullopt;
}

// The command the entry starts: the installed entry's without its field
// codes, else the program as it runs now.
template <class Job>
result<std::string> entry_command(const Job& job) {
    // Each step can come up empty: no installed entry, no Exec in it, or nothing left of it (an
    // Exec of just %U gives ""). All three fall through to the launch command. Both ways return
    // the value in its written, escaped form, which set-up relies on when it compares.
    if (auto installed = installed_entry(job.folders, job.identifier))
        if (auto exec = autostart::exec_value(*installed))
            if (auto command = autostart::without_field_codes(*exec); !command.empty()) return command;
    return autostart::exec_line(job.launch_command);
}

} // namespace

void autostart_plugin::entry_queue::run(app& application, task work) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(work));
        // A running drain will reach the new task, so starting a second one would only let two
        // tasks run side by side.
        if (m_draining) return;
        m_draining = true;
    }
    // The shared pointer in the closure keeps the queue alive until the drain ends, even when the
    // plugin is gone by then.
    application.spawn_blocking([self = shared_from_this()] { self->drain(); });
}

void autostart_plugin::entry_queue::drain() {
    for (;;) {
        task next;
        {
            std::lock_guard lock(m_mutex);
            // The check and the clearing of the flag share one lock. Otherwise a task added
            // between the two would see a drain still running, start none, and stay in the queue.
            if (m_tasks.empty()) {
                m_draining = false;
                return;
            }
            next = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Runs without the lock, so other threads, or the task itself, can queue more work
        // meanwhile.
        next();
    }
}

// Moves the responder out of the call, so the caller must not answer through it afterwards. The
// answer is given from the pool thread: an error rejects with its message, a result<bool> resolves
// with its bool, and a noresult, having no value, resolves with null.
template <class Work>
void autostart_plugin::run_blocking(invocation& call, Work work) {
    m_entries->run(*call.app, [work = std::move(work), r = std::move(call.responder)]() mutable {
        auto done = work();
        if (!done) return r.reject(done.err().message);
        if constexpr (std::is_same_v<std::decay_t<decltype(done)>, noresult>) r.resolve(nullptr);
        else r.resolve(std::move(*done));
    });
}

autostart_plugin::autostart_plugin() : plugin("autostart") {
    add_command("is_enabled", "allow-is-enabled", &autostart_plugin::run_is_enabled);
    add_command("enable", "allow-enable", &autostart_plugin::run_enable);
    add_command("disable", "allow-disable", &autostart_plugin::run_disable);
}

// {} -> whether the entry is there and starts the program.
void autostart_plugin::run_is_enabled(invocation call) {
    auto path = entry_path();
    if (!path) return call.responder.reject(path.err().message);
    run_blocking(call, [p = std::move(*path)]() -> result<bool> {
        auto text = read_entry(p);
        if (!text) return text.take_error();
        // Without a file this is false before the text is touched; a file that is there but turned
        // off gives false too.
        return text->has_value() && autostart::starts_at_login(**text);
    });
}

// {} -> null: writes (or replaces) the entry.
void autostart_plugin::run_enable(invocation call) {
    auto entry = job();
    if (!entry) return call.responder.reject(entry.err().message);
    // The installed entry is looked up when the work runs, not when the page asks, so it reflects
    // the tasks queued before it.
    run_blocking(call, [j = std::move(*entry)]() -> noresult {
        auto command = entry_command(j);
        if (!command) return command.take_error();
        return write_entry(j.path, autostart::entry_text(j.name, *command, j.identifier));
    });
}

// {} -> null: removes the entry; none there is no error.
void autostart_plugin::run_disable(invocation call) {
    auto path = entry_path();
    if (!path) return call.responder.reject(path.err().message);
    run_blocking(call, [p = std::move(*path)] { return remove_entry(p); });
}

noresult autostart_plugin::setup(app& application, const nlohmann::json&) {
    // Must be set before job(), which reads the configuration through it.
    m_app = &application;
    auto entry = job();
    // An unknown configuration folder does not fail set-up; the commands report it when they are
    // called.
    if (!entry) return {};
    m_entries->run(application, [j = std::move(*entry)] {
        auto text = read_entry(j.path);
        // An entry that was removed or turned off stays that way: only one that is there and on
        // gets a new command.
        if (!text || !*text || !autostart::starts_at_login(**text)) return;
        auto command = entry_command(j);
        // Both sides are in written form, so an unchanged command leaves the file alone. An entry
        // without an Exec line compares unequal, since an empty optional equals no string.
        if (!command || autostart::exec_value(**text) == *command) return;
        if (auto written = write_entry(j.path, autostart::with_exec(**text, *command)); !written)
            std::fprintf(stderr, "autostart: %s\n", written.err().message.c_str());
    });
    return {};
}

result<autostart_plugin::entry_job> autostart_plugin::job() const {
    auto path = entry_path();
    if (!path) return path.take_error();
    const auto& config = m_app->config();
    return entry_job{std::move(*path), config.product_name, config.identifier, m_app->platform().folders(),
                     m_app->platform().launch_command()};
}

result<std::string> autostart_plugin::entry_path() const {
    const std::string config_home = m_app->platform().folders().config_home;
    // A relative folder would make the entry's place depend on the working directory. With
    // /home/u/.config and the identifier org.demo, the path is
    // /home/u/.config/autostart/org.demo.desktop.
    if (config_home.empty() || config_home.front() != '/')
        return make_error("autostart", "the configuration folder is not known");
    return config_home + "/autostart/" + m_app->config().identifier + ".desktop";
}

} // namespace shell::plugins
