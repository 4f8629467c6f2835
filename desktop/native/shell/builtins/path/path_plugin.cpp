#include "shell/builtins/path/path_plugin.hpp"

#include "shell/core/app.hpp"

#include <filesystem>

namespace shell {

path_plugin::path_plugin() : plugin("path") {
    add_command("resolve_directory", "allow-resolve-directory", [](invocation call) {
        auto name = read_arg<std::string>(call, "directory");
        if (!name) return call.responder.reject(name.err().message, failure_kind::bad_request);
        const auto dir = parse_base_directory(*name);
        if (!dir)
            return call.responder.reject(invalid_args("directory", call.command, "unknown directory " + *name),
                                         failure_kind::bad_request);
        const std::string resolved = call.app->paths().resolve(*dir);
        if (resolved.empty()) return call.responder.reject("unknown path for directory " + *name);
        call.responder.resolve(resolved);
    });
    add_command("join", "allow-join", [](invocation call) {
        auto parts = read_arg<std::vector<std::string>>(call, "paths");
        if (!parts) return call.responder.reject(parts.err().message, failure_kind::bad_request);
        call.responder.resolve(join_paths(*parts));
    });
    add_command("resolve", "allow-resolve", [](invocation call) {
        auto parts = read_arg<std::vector<std::string>>(call, "paths");
        if (!parts) return call.responder.reject(parts.err().message, failure_kind::bad_request);
        std::vector<std::string> all{std::filesystem::current_path().string()};
        all.insert(all.end(), parts->begin(), parts->end());
        call.responder.resolve(join_paths(all));
    });
    auto on_path = [this](std::string name, std::string permission, std::function<nlohmann::json(const std::string&)> fn) {
        add_command(std::move(name), std::move(permission), [fn = std::move(fn)](invocation call) {
            auto path = read_arg<std::string>(call, "path");
            if (!path) return call.responder.reject(path.err().message, failure_kind::bad_request);
            call.responder.resolve(fn(*path));
        });
    };
    on_path("normalize", "allow-normalize", [](const std::string& p) { return normalize_path(p); });
    on_path("dirname", "allow-dirname", [](const std::string& p) { return path_dirname(p); });
    on_path("basename", "allow-basename", [](const std::string& p) { return path_basename(p); });
    on_path("extname", "allow-extname", [](const std::string& p) { return path_extname(p); });
    on_path("is_absolute", "allow-is-absolute", [](const std::string& p) { return is_absolute_path(p); });
}

} // namespace shell
