#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvu {

// Settings of one server run, from the command line.
struct config {
    std::uint16_t port = 47443;
    std::filesystem::path data_dir; // empty with --memory
    bool memory = false;
    std::filesystem::path tls_dir;
    std::string anon_key;
    bool control = false;
    std::string region = "ap-southeast-2";
    std::vector<std::string> allowed_origins{"app://localhost"};
    // One-time codes go to the console unless the control API (tests) reads them.
    bool console_mailbox() const { return !control; }
};

struct config_result {
    std::optional<config> value;
    std::string error; // set when value is empty
    bool help = false;
};

config_result parse_command_line(const std::vector<std::string>& args);
std::string usage_text();
std::filesystem::path default_tls_dir();

} // namespace zorvu
