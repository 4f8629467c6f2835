/*
 * Answers path questions from pages: where a base folder lies, and what the path helpers make of
 * one or more path texts. Each command reads its one argument, rejects the call if that fails, and
 * resolves with the helper's result. Only the base folders need the application; the working
 * folder comes from the process.
 */
#include "shell/builtins/path/path_plugin.hpp"

#include "shell/core/app.hpp"

#include <filesystem>

namespace shell {

namespace {

void run_resolve_directory(invocation call) {
    auto name = read_arg<std::string>(call, "directory");
    if (!name) return call.responder.reject(name.err());
    const auto dir = parse_base_directory(*name);
    // Two failures are kept apart: a name that is no known folder is the caller's mistake and a
    // bad request, while a known folder with no path here comes back as empty text and is rejected
    // below.
    if (!dir)
        return call.responder.reject(invalid_args("directory", call.command, "unknown directory " + *name),
                                     failure_kind::bad_request);
    const std::string resolved = call.app->paths().resolve(*dir);
    if (resolved.empty()) return call.responder.reject("unknown path for directory " + *name);
    call.responder.resolve(resolved);
}

void run_join(invocation call) {
    auto parts = read_arg<std::vector<std::string>>(call, "paths");
    if (!parts) return call.responder.reject(parts.err());
    call.responder.resolve(join_paths(*parts));
}

// The paths joined onto the working folder.
void run_resolve(invocation call) {
    auto parts = read_arg<std::vector<std::string>>(call, "paths");
    if (!parts) return call.responder.reject(parts.err());
    // The working folder goes in front as the first part and is read anew on each call. In
    // /home/u, the paths "a" and "b" are joined as "/home/u", "a", "b".
    std::vector<std::string> all{std::filesystem::current_path().string()};
    all.insert(all.end(), parts->begin(), parts->end());
    call.responder.resolve(join_paths(all));
}

// A command that answers what `fn` makes of the call's `path`.
template <auto fn>
void on_path(invocation call) {
    auto path = read_arg<std::string>(call, "path");
    if (!path) return call.responder.reject(path.err());
    call.responder.resolve(fn(*path));
}

} // namespace

path_plugin::path_plugin() : plugin("path") {
    add_command("resolve_directory", "allow-resolve-directory", run_resolve_directory);
    add_command("join", "allow-join", run_join);
    add_command("resolve", "allow-resolve", run_resolve);
    add_command("normalize", "allow-normalize", on_path<normalize_path>);
    add_command("dirname", "allow-dirname", on_path<path_dirname>);
    add_command("basename", "allow-basename", on_path<path_basename>);
    add_command("extname", "allow-extname", on_path<path_extname>);
    add_command("is_absolute", "allow-is-absolute", on_path<is_absolute_path>);
}

} // namespace shell
