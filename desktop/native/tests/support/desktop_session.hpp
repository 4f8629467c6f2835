#pragma once

// For tests and benchmarks that run the program on the GTK backend in a
// private desktop session: a home of their own, a configuration with only
// the popover's window, and running the GTK loop until something happens.
#include "lib/context.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace zorvu::testing {

// Runs the GTK loop until `done()` or the deadline; whether `done()` came true.
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = done();
    while (!ok && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        ok = done();
    }
    g_source_remove(tick);
    return ok;
}

// Makes `home` (with its XDG folders and `extra` folders below it) the
// user's home for this process and what it starts, so that no user data is
// touched; the GL shader cache stays off.
inline void use_home(const std::filesystem::path& home, std::initializer_list<const char*> extra = {}) {
    for (const char* dir : {".config", ".local/share", ".cache"}) std::filesystem::create_directories(home / dir);
    for (const char* dir : extra) std::filesystem::create_directories(home / dir);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
}

// The built-in configuration with only the popover's window (`main`).
inline std::string main_window_only_config() {
    nlohmann::json config = nlohmann::json::parse(zorvu::built_in_data().config_json);
    nlohmann::json main_row;
    for (const auto& row : config["app"]["windows"])
        if (row["label"] == "main") main_row = row;
    config["app"]["windows"] = nlohmann::json::array({main_row});
    return config.dump();
}

} // namespace zorvu::testing
