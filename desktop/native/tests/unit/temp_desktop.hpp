#pragma once

// A throwaway folder tree standing in for the user's folders, so that the
// plug-ins' disk work in a test lands there: <root>/home with Downloads,
// Desktop, Documents, Pictures and the XDG folders, <root>/tmp as the
// temporary folder, and <root>/outside, which no fixed pattern reaches.
#include "support.hpp"
#include "support/files.hpp"
#include "support/ipc_route.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace zorvu::testing {

class temp_desktop {
public:
    temp_desktop() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/zorvu-plugins-test.XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
        for (const char* dir : {"home/Downloads", "home/Desktop", "home/Documents", "home/Pictures", "home/.config",
                                "home/.local/share", "home/.cache", "tmp", "outside"})
            std::filesystem::create_directories(m_root / dir);
    }
    ~temp_desktop() {
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    temp_desktop(const temp_desktop&) = delete;
    temp_desktop& operator=(const temp_desktop&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path home() const { return m_root / "home"; }
    std::filesystem::path downloads() const { return home() / "Downloads"; }
    std::filesystem::path temp() const { return m_root / "tmp"; }
    std::filesystem::path outside() const { return m_root / "outside"; }
    // The application data folder, where the store keeps its files.
    std::filesystem::path app_data() const { return home() / ".local/share/dev.zorvu.desktop"; }

    shell::user_folders folders() const {
        const std::string h = home().string();
        return {h,
                h + "/Downloads",
                h + "/Desktop",
                h + "/Documents",
                h + "/Pictures",
                temp().string(),
                h + "/.config",
                h + "/.local/share",
                h + "/.cache"};
    }

    // A fake application on these folders; `prepare` runs on the platform first.
    fake_app app(std::function<void(shell::fake::platform&)> prepare = {}) const {
        const auto f = folders();
        return make_fake_app({.prepare_platform = [f, prepare](shell::fake::platform& p) {
            p.set_folders(f);
            if (prepare) prepare(p);
        }});
    }

private:
    std::filesystem::path m_root;
};

// The value of a bridge reply, or a test failure showing the error.
inline nlohmann::json value_of(const nlohmann::json& reply) {
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    return reply.value("value", nlohmann::json());
}

// The error text of a bridge reply ("" and a test failure when it succeeded).
inline std::string error_of(const nlohmann::json& reply) {
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    return reply.value("error", std::string());
}

} // namespace zorvu::testing
