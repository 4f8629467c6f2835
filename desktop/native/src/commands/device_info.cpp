#include "commands/device_info.hpp"

#include "commands/utf8.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

namespace zorvu {

device_info make_device_info(std::optional<std::string> host_name, std::optional<std::string> kernel_release) {
    device_info info;
    info.name = host_name && valid_utf8(*host_name) ? std::move(*host_name) : k_unreadable_host_name;
    info.platform = "linux";
    info.version = kernel_release && !kernel_release->empty() ? lossy_utf8(*kernel_release) : k_unknown_version;
    return info;
}

std::optional<std::string> read_host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> read_kernel_release() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.release);
}

device_info get_device_info() { return make_device_info(read_host_name(), read_kernel_release()); }

nlohmann::json to_json(const device_info& info) {
    // nlohmann::json writes its members sorted by key, which is the order
    // the pages expect: name, platform, version.
    return nlohmann::json{{"name", info.name}, {"platform", info.platform}, {"version", info.version}};
}

} // namespace zorvu
