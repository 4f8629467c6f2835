#include "commands/device_info.hpp"

#include "commands/utf8.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string_view>

namespace zorvu {

namespace {

// The version as major.minor.patch: the numbers the kernel release begins
// with ("6.18.44-fc-v2633" reads 6.18.44, "5.15.90.1-microsoft" 5.15.90),
// written without leading zeros; a number the release leaves out counts as
// 0. Nothing when it does not begin with a number or a number is too large.
std::optional<std::string> version_from_release(std::string_view release) {
    std::array<std::uint64_t, 3> numbers{};
    const char* at = release.data();
    const char* const end = at + release.size();
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) {
            if (at == end || *at != '.') break;
            ++at;
        }
        const auto [next, ec] = std::from_chars(at, end, numbers[i]);
        if (ec == std::errc::result_out_of_range) return std::nullopt;
        if (ec != std::errc{}) {
            if (i == 0) return std::nullopt;
            break;
        }
        at = next;
    }
    return std::to_string(numbers[0]) + '.' + std::to_string(numbers[1]) + '.' + std::to_string(numbers[2]);
}

} // namespace

device_info make_device_info(std::optional<std::string> host_name, std::optional<std::string> kernel_release) {
    device_info info;
    info.name = host_name && valid_utf8(*host_name) ? std::move(*host_name) : k_unreadable_host_name;
    info.platform = "linux";
    const auto version = kernel_release ? version_from_release(*kernel_release) : std::nullopt;
    info.version = version.value_or(k_unknown_version);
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
