#include "shell/core/real_path.hpp"

#include "shell/core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace shell {

namespace {

// The target of the link `path`, or nothing when it cannot be read.
std::optional<std::string> link_target(const std::string& path, std::size_t size_hint) {
    std::string out(size_hint > 0 ? size_hint + 1 : 256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), out.data(), out.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < out.size()) {
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        out.resize(out.size() * 2);
    }
}

void push_reversed(std::vector<std::string>& todo, std::string_view path) {
    const auto segments = path_segments(path);
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) todo.emplace_back(*it);
}

void drop_last(std::string& folder) { folder.resize(folder.rfind('/')); }

} // namespace

std::string resolve_links(std::string_view path, last_link last) {
    // Names still to take, the next one last; `done` is resolved (no link
    // in it), "" standing for the root.
    std::vector<std::string> todo;
    push_reversed(todo, path);
    std::string done;
    bool exists = true;
    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.back());
        todo.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            // `done` has no link in it: its parent is the folder above it.
            if (!done.empty()) drop_last(done);
            continue;
        }
        const std::string next = done + "/" + name;
        // Past a name that is missing (or a link given up on), the rest is
        // as written: `done` must hold no link for lstat to be asked.
        if (!exists || (todo.empty() && last == last_link::keep)) {
            done = next;
            continue;
        }
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) exists = false;
        if (!exists || !S_ISLNK(st.st_mode)) {
            done = next;
            continue;
        }
        if (links == k_max_links) {
            done = next;
            exists = false;
            continue;
        }
        auto target = link_target(next, static_cast<std::size_t>(st.st_size));
        if (!target || target->empty()) {
            done = next;
            exists = false;
            continue;
        }
        ++links;
        push_reversed(todo, *target);
        if ((*target)[0] == '/') done.clear();
    }
    return done.empty() ? "/" : done;
}

int open_folder(std::string_view real, unique_fd& out, bool create) {
    unique_fd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return errno;
    for (std::string_view segment : path_segments(real)) {
        const std::string name(segment);
        int fd = ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
            fd = ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return errno;
        folder = unique_fd(fd);
    }
    out = std::move(folder);
    return 0;
}

int open_parent(std::string_view real, unique_fd& folder, std::string& name) {
    const auto slash = real.rfind('/');
    if (slash == std::string_view::npos) return EINVAL;
    // The root has no folder above it: it is "." of itself.
    const std::string_view last = real.substr(slash + 1);
    name.assign(last.empty() ? std::string_view(".") : last);
    return open_folder(real.substr(0, slash), folder);
}

} // namespace shell
