#pragma once

// Helpers for the tests of the program's own commands.
#include "support.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zorvu::testing {

// A folder of its own under the system's temporary folder, removed at the end.
class temp_dir {
public:
    temp_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvu-test.XXXXXX").string();
        if (::mkdtemp(pattern.data())) m_path = pattern;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline nlohmann::json ok(nlohmann::json value = nullptr) { return {{"ok", true}, {"value", std::move(value)}}; }
inline nlohmann::json fail(const std::string& error) { return {{"ok", false}, {"error", error}}; }

// The user folders of the fake desktop with Downloads (and the rest) in `root`.
inline shell::user_folders folders_in(const std::filesystem::path& root) {
    const std::string r = root.string();
    return shell::user_folders{r,          r + "/Downloads", r + "/Desktop",      r + "/Documents", r + "/Pictures",
                               r + "/tmp", r + "/.config",   r + "/.local/share", r + "/.cache"};
}

} // namespace zorvu::testing
