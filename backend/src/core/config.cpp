/*
 * Turns the command line into a config, or into an error text or a help request.
 * parse_command_line starts from the defaults, lets each option overwrite its field, so a repeated
 * option's last value counts, and checks the combination at the end, which leaves the order of
 * options free. It prints nothing and does not exit; that is left to the caller.
 */
#include "core/config.hpp"

#include <charconv>
#include <cstdlib>

namespace zorvu {

// Takes the first that is set of ZORVU_TLS_DIR, XDG_DATA_HOME and HOME; the first two count as
// unset when empty. Without HOME the path is relative to the working directory.
std::filesystem::path default_tls_dir() {
    if (const char* dir = std::getenv("ZORVU_TLS_DIR"); dir && *dir) return dir;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        return std::filesystem::path(data) / "zorvu-local-tls";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : ".") / ".local/share/zorvu-local-tls";
}

std::string usage_text() {
    return "usage: zorvu-backend [--port N] (--data-dir DIR | --memory) --anon-key KEY [--tls-dir DIR] [--control]\n"
           "  --port N         port on 127.0.0.1 (default 47443; 0 picks a free one)\n"
           "  --data-dir DIR   keep state in DIR across restarts\n"
           "  --memory         keep nothing (tests)\n"
           "  --anon-key KEY   the publishable client key the pages send as apikey\n"
           "  --tls-dir DIR    folder with server.crt and server.key (default: scripts/local-tls dir)\n"
           "  --control        enable the loopback-only control API under /__control/ (tests)\n";
}

config_result parse_command_line(const std::vector<std::string>& args) {
    config cfg;
    cfg.tls_dir = default_tls_dir();
    bool port_seen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the value and moves `i` past it, so the loop does not read it
        // as an option. A value that looks like an option is taken all the same.
        auto value = [&](std::string& out) -> bool {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            // Returns before the required options are checked, with neither value nor error, so a
            // caller must look at `help` first.
            return {std::nullopt, "", true};
        } else if (a == "--port") {
            if (!value(v)) return {std::nullopt, "--port needs a value"};
            unsigned p = 0;
            auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
            // The `ptr` test refuses trailing text such as 80x, which from_chars would read as 80.
            if (ec != std::errc() || ptr != v.data() + v.size() || p > 65535)
                return {std::nullopt, "--port must be 0 to 65535"};
            cfg.port = std::uint16_t(p);
            port_seen = true;
        } else if (a == "--data-dir") {
            if (!value(v) || v.empty()) return {std::nullopt, "--data-dir needs a folder"};
            cfg.data_dir = v;
        } else if (a == "--memory") {
            cfg.memory = true;
        } else if (a == "--tls-dir") {
            if (!value(v) || v.empty()) return {std::nullopt, "--tls-dir needs a folder"};
            cfg.tls_dir = v;
        } else if (a == "--anon-key") {
            if (!value(v)) return {std::nullopt, "--anon-key needs a value"};
            cfg.anon_key = v;
        } else if (a == "--control") {
            cfg.control = true;
        } else {
            return {std::nullopt, "unknown option: " + a};
        }
    }
    (void)port_seen;
    if (cfg.memory && !cfg.data_dir.empty()) return {std::nullopt, "--memory and --data-dir exclude each other"};
    if (!cfg.memory && cfg.data_dir.empty()) return {std::nullopt, "give --data-dir DIR, or --memory"};
    // Also catches an --anon-key given with an empty value.
    if (cfg.anon_key.empty())
        return {std::nullopt, "--anon-key is required (VITE_SUPABASE_ANON_KEY of desktop/.env.local)"};
    return {cfg, ""};
}

} // namespace zorvu
