// Starts a program and watches its start-up on the X display as a person
// sees it: when its tray icon is embedded in the tray, and every change of
// the pixels of its window of a given title. Times are milliseconds since
// just before the exec, on the monotonic clock. One line per fact on
// standard output:
//   pid <pid>
//   tray <ms>                 the icon is embedded, mapped and sized
//   window <ms> <id>          the titled window is mapped
//   frame <ms> <hash>         its pixels changed (a 64-bit FNV-1a of them)
//   end <ms>
// It watches until standard input closes or the program exits, and never
// stops the program. Usage:
//   zorvu_startup_probe TITLE PROGRAM [ARGS...]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

// How often the display is looked at: fine enough for start-up figures,
// coarse enough not to slow the program it watches.
constexpr int k_poll_ms = 8;

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// Windows come and go while they are looked at; their errors are expected.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::optional<unsigned long> window_pid(Display* d, Window w) {
    static const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1 && format == 32)
        out = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return out;
}

std::string window_name(Display* d, Window w) {
    static const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    static const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data)
        out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
}

bool has_class(Display* d, Window w, const char* name) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return false;
    const bool same = (hint.res_name && std::strcmp(hint.res_name, name) == 0) ||
                      (hint.res_class && std::strcmp(hint.res_class, name) == 0);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return same;
}

bool viewable(Display* d, Window w, int min_size, XWindowAttributes* out = nullptr) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a)) return false;
    if (out) *out = a;
    return a.map_state == IsViewable && a.width > min_size && a.height > min_size;
}

void all_windows(Display* d, Window at, std::vector<Window>& out) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, at, &root, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
        out.push_back(children[i]);
        all_windows(d, children[i], out);
    }
    if (children) XFree(children);
}

bool inside_tray(Display* d, Window w) {
    for (int depth = 0; depth < 8 && w; ++depth) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
        if (children) XFree(children);
        if (!parent || parent == root) return false;
        if (has_class(d, parent, "trayer")) return true;
        w = parent;
    }
    return false;
}

std::uint64_t pixels_hash(Display* d, Window w, const XWindowAttributes& a) {
    XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return 0;
    std::uint64_t h = 1469598103934665603ull;
    const int row = image->bytes_per_line;
    for (int y = 0; y < image->height; ++y) {
        const auto* p = reinterpret_cast<const unsigned char*>(image->data) + static_cast<std::size_t>(y) * row;
        for (int x = 0; x < row; ++x) h = (h ^ p[x]) * 1099511628211ull;
    }
    XDestroyImage(image);
    return h;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TITLE PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "startup_probe: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    const std::string title = argv[1];
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const double start = now_ms();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
        std::perror("startup_probe: spawn");
        return 2;
    }
    std::printf("pid %d\n", pid);

    bool tray_seen = false;
    Window watched = 0;
    std::uint64_t last_hash = 0;
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, k_poll_ms) > 0) {
            char buffer[256];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (!tray_seen || !watched) {
            std::vector<Window> windows;
            all_windows(d, DefaultRootWindow(d), windows);
            for (Window w : windows) {
                if (window_pid(d, w) != static_cast<unsigned long>(pid)) continue;
                if (!tray_seen && viewable(d, w, 1) && inside_tray(d, w)) {
                    tray_seen = true;
                    std::printf("tray %.1f\n", now_ms() - start);
                }
                if (!watched && viewable(d, w, 40) && window_name(d, w) == title) {
                    watched = w;
                    std::printf("window %.1f %lu\n", now_ms() - start, w);
                }
            }
        }
        XWindowAttributes a{};
        if (watched && viewable(d, watched, 0, &a)) {
            const std::uint64_t h = pixels_hash(d, watched, a);
            if (h && h != last_hash) {
                last_hash = h;
                std::printf("frame %.1f %016llx\n", now_ms() - start, static_cast<unsigned long long>(h));
            }
        }
    }
    std::printf("end %.1f\n", now_ms() - start);
    XCloseDisplay(d);
    return 0;
}
