#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zorvu {

// What get_device_info answers: this computer's host name, the platform
// family and the operating system's version (major.minor.patch of the
// kernel release here).
struct device_info {
    std::string name;
    std::string platform;
    std::string version;
    bool operator==(const device_info&) const = default;
};

inline constexpr const char* k_unreadable_host_name = "Mac";
inline constexpr const char* k_unknown_version = "Unknown";

// From what the system reported: a host name that could not be read or is
// not valid UTF-8 becomes "Mac"; the version is the three numbers the kernel
// release begins with ("6.18.44-fc-v2633" reads "6.18.44"), "Unknown" for a
// missing release or one that does not begin with a number.
device_info make_device_info(std::optional<std::string> host_name, std::optional<std::string> kernel_release);

// The host name (gethostname), or nothing when it cannot be read.
std::optional<std::string> read_host_name();
// The kernel release (uname), or nothing.
std::optional<std::string> read_kernel_release();

// Asks the system afresh; never fails.
device_info get_device_info();

// {name, platform, version}, in that order.
nlohmann::json to_json(const device_info& info);

} // namespace zorvu
