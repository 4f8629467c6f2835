/*
 * Runs the page's file commands: each reads its arguments, has the path tested against the scope
 * and answers with the result of a disk operation. The handlers check arguments first and reject
 * the call at once when one is bad. path_arg turns a path argument into a claim, which names a
 * path but grants nothing yet. The claim is admitted on the blocking pool, and the disk operation
 * gets the admitted path, not the text from the call. setup must have filled the scope before a
 * command runs, and queued work points into the plug-in and so must not outlive it.
 */
#include "shell/plugins/fs/fs_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/plugins/fs/file_ops.hpp"

#include <optional>
#include <type_traits>

namespace shell::plugins {

namespace {

// `options`: absent or null is no options; anything but an object is refused.
result<nlohmann::json> options_of(const invocation& call) {
    auto it = call.args.find("options");
    if (it == call.args.end() || it->is_null()) return nlohmann::json::object();
    if (!it->is_object())
        return make_error("invalid_args", invalid_args("options", call.command,
                                                       "expected an object, found " + std::string(json_kind(*it))));
    return *it;
}

// A boolean member of `options`: absent or null gives `fallback`.
result<bool> option_flag(const invocation& call, std::string_view key, bool fallback) {
    auto options = options_of(call);
    if (!options) return options.take_error();
    auto it = options->find(key);
    // With a fallback of true, {"create": null} gives true, while {"create": "no"} is refused
    // below.
    if (it == options->end() || it->is_null()) return fallback;
    if (!it->is_boolean())
        return make_error("invalid_args", invalid_args("options", call.command,
                                                       "`" + std::string(key) + "` must be a boolean, found " +
                                                           std::string(json_kind(*it))));
    return it->get<bool>();
}

// `append` (default false), `create` (default true) and `createNew`
// (default false: never replace what is there) of a write.
result<fs::write_mode> write_mode_of(const invocation& call) {
    auto append = option_flag(call, "append", false);
    if (!append) return append.take_error();
    auto create = option_flag(call, "create", true);
    if (!create) return create.take_error();
    auto create_new = option_flag(call, "createNew", false);
    if (!create_new) return create_new.take_error();
    // The order must match the fields of write_mode; all three are booleans, so a swap would still
    // compile.
    return fs::write_mode{*append, *create, *create_new};
}

// A create that must not replace anything takes a link at the path as
// something there; any other write goes where a link leads (and is then
// tested there).
last_link last_of(const fs::write_mode& mode) { return mode.create_new ? last_link::keep : last_link::follow; }

// The base folder that `options.<key>` names, if any.
result<std::optional<base_directory>> base_of(const invocation& call, std::string_view key) {
    auto options = options_of(call);
    if (!options) return options.take_error();
    auto it = options->find(key);
    if (it == options->end() || it->is_null()) return std::optional<base_directory>{};
    std::optional<base_directory> base;
    // A value that is not a string and a name that is not known both leave `base` empty and share
    // the error below, which quotes the value as JSON.
    if (it->is_string()) base = parse_base_directory(it->get<std::string>());
    if (base) return base;
    return make_error("invalid_args", invalid_args("options", call.command,
                                                   "`" + std::string(key) + "` must name a base folder (\"Home\", " +
                                                       "\"Download\", \"AppData\", ...), found " + it->dump()));
}

// Answers with a value, null for a success without one, or the error.
template <class Done>
void answer(responder& r, Done done) {
    if (!done) return r.reject(done.err());
    // Chosen at compile time, because a noresult has no value to move out.
    if constexpr (std::is_same_v<Done, noresult>) r.resolve(nullptr);
    else r.resolve(std::move(*done));
}

// Like answer, but the value leaves as raw bytes instead of JSON.
template <class Bytes>
void answer_bytes(responder& r, result<Bytes> bytes) {
    if (!bytes) return r.reject(bytes.err());
    r.resolve_bytes(std::move(*bytes));
}

// Runs `work` on the blocking pool on what the scope admits of `claim`
// (testing asks the disk, so it runs there too), and answers with what it
// gives.
template <class Work>
void run_on_path(invocation& call, path_claim claim, Work work) {
    // Everything is moved into the task and nothing is held by reference, so the task may outlive
    // the call. The responder goes with it, so a handler must make its own rejections before
    // calling this.
    call.app->spawn_blocking(
        [claim = std::move(claim), work = std::move(work), r = std::move(call.responder)]() mutable {
            using done = decltype(work(std::declval<const disk_path&>()));
            auto admitted = claim.admit();
            // The refusal is wrapped in the result type of `work`, so both outcomes go through the
            // same answer, and `work` never sees a path that was not admitted.
            if (!admitted) return answer(r, done(admitted.take_error()));
            answer(r, work(*admitted));
        });
}

result<nlohmann::json> text_of(const disk_path& p) {
    // Uses the default limit of read_whole, so a file over 1 GiB is refused.
    auto bytes = fs::read_whole(p);
    if (!bytes) return bytes.take_error();
    return nlohmann::json(std::string(bytes->begin(), bytes->end()));
}

// Wraps the boolean as JSON, the form in which the other commands with a value answer.
result<nlohmann::json> exists_at(const disk_path& p) {
    auto found = fs::exists(p);
    if (!found) return found.take_error();
    return nlohmann::json(*found);
}

} // namespace

// Commands that only look at the disk stand under read-all, those that change it under write-all.
// read_file and write_file also name a binary method, since their bytes travel outside the JSON:
// out with a GET, in with a POST.
fs_plugin::fs_plugin() : plugin("fs") {
    add_command("read_file", "read-all", &fs_plugin::run_read_file, binary_method::get);
    add_command("write_file", "write-all", &fs_plugin::run_write_file, binary_method::post);
    add_command("read_text_file", "read-all", &fs_plugin::run_read_text_file);
    add_command("write_text_file", "write-all", &fs_plugin::run_write_text_file);
    add_command("exists", "read-all", &fs_plugin::run_exists);
    add_command("mkdir", "write-all", &fs_plugin::run_mkdir);
    add_command("stat", "read-all", &fs_plugin::run_stat);
    add_command("lstat", "read-all", &fs_plugin::run_lstat);
    add_command("read_dir", "read-all", &fs_plugin::run_read_dir);
    add_command("remove", "write-all", &fs_plugin::run_remove);
    add_command("rename", "write-all", &fs_plugin::run_rename);
}

noresult fs_plugin::setup(app& application, const nlohmann::json&) {
    // The scope receives the application's picked paths by pointer, so what the user picks in a
    // dialog after setup can count too.
    auto scope = path_scope::create(application.authority().global_scope(id()), application.paths(),
                                    &application.picked_paths());
    if (!scope) return scope.take_error();
    m_scope = std::move(*scope);
    // Null until setup has succeeded; path_arg checks for that.
    m_paths = &application.paths();
    return {};
}

void fs_plugin::run_read_file(invocation call) {
    // Refused as a bad request before the path is even read.
    if (!call.binary_route) return call.responder.reject(binary_route_only(call.command), failure_kind::bad_request);
    auto path = path_arg(call, "path", "baseDir");
    if (!path) return call.responder.reject(path.err());
    // A transport that moves files gets the file; the scheme gets bytes.
    call.app->spawn_blocking([p = std::move(*path), r = std::move(call.responder), file = call.file_answers]() mutable {
        // Does the steps of run_on_path by hand, because this answer is bytes or an open file and
        // not JSON.
        auto admitted = p.admit();
        if (!admitted) return r.reject(admitted.err());
        if (file) return answer_bytes(r, fs::open_whole(*admitted));
        answer_bytes(r, fs::read_whole(*admitted));
    });
}

void fs_plugin::run_write_file(invocation call) {
    if (!call.binary_route || !call.body)
        return call.responder.reject("command " + call.command + " takes its bytes only as the body of a POST " +
                                         "to the binary route /__zorvu_ipc__/" + call.command,
                                     failure_kind::bad_request);
    // Only the body is moved out; write_whole still reads the path and the options from the call.
    binary_body body = std::move(*call.body);
    write_whole(call, std::move(body));
}

void fs_plugin::run_read_text_file(invocation call) {
    auto path = path_arg(call, "path", "baseDir");
    if (!path) return call.responder.reject(path.err());
    run_on_path(call, std::move(*path), text_of);
}

void fs_plugin::run_write_text_file(invocation call) {
    auto data = read_json_arg<std::string>(call, "data");
    if (!data) return call.responder.reject(data.err());
    // From here a text write is the same as a binary one, with the string's bytes as the content.
    write_whole(call, binary_body(std::vector<std::uint8_t>(data->begin(), data->end())));
}

// The shared end of both write commands. The path and all options are checked before any work is
// queued.
void fs_plugin::write_whole(invocation& call, binary_body bytes) {
    auto path = path_arg(call, "path", "baseDir");
    if (!path) return call.responder.reject(path.err());
    auto mode = write_mode_of(call);
    if (!mode) return call.responder.reject(mode.err());
    // Known only once the mode has been read, and it must be set before the claim is moved away,
    // since admitting the path depends on it.
    path->last = last_of(*mode);
    // The task owns the bytes, so the source taken from them stays valid until the write is done.
    run_on_path(call, std::move(*path), [bytes = std::move(bytes), mode = *mode](const disk_path& p) {
        return fs::write_bytes(p, bytes.source(), mode);
    });
}

void fs_plugin::run_exists(invocation call) {
    auto path = path_arg(call, "path", "baseDir");
    if (!path) return call.responder.reject(path.err());
    run_on_path(call, std::move(*path), exists_at);
}

void fs_plugin::run_mkdir(invocation call) {
    auto path = path_arg(call, "path", "baseDir");
    if (!path) return call.responder.reject(path.err());
    auto recursive = option_flag(call, "recursive", false);
    // The option is checked before run_on_path, which takes the responder away.
    if (!recursive) return call.responder.reject(recursive.err());
    run_on_path(call, std::move(*path), [rec = *recursive](const disk_path& p) { return fs::make_directory(p, rec); });
}

// Differs from lstat only in how the claim treats a link at the end of the path: for a link to a
// folder, stat describes the folder and lstat the link. fs::file_info itself follows nothing.
void fs_plugin::run_stat(invocation call) { file_info_of(std::move(call), last_link::follow); }

void fs_plugin::run_lstat(invocation call) { file_info_of(std::move(call), last_link::keep); }

void fs_plugin::file_info_of(invocation call, last_link last) {
    auto path = path_arg(call, "path", "baseDir", last);
    if (!path) return call.responder.reject(path.err());
    run_on_path(call, std::move(*path), fs::file_info);
}

void fs_plugin::run_read_dir(invocation call) {
    auto path = path_arg(call, "path", "baseDir");
    if (!path) return call.responder.reject(path.err());
    run_on_path(call, std::move(*path), fs::list_directory);
}

void fs_plugin::run_remove(invocation call) {
    // A link is removed, never followed.
    auto path = path_arg(call, "path", "baseDir", last_link::keep);
    if (!path) return call.responder.reject(path.err());
    auto recursive = option_flag(call, "recursive", false);
    if (!recursive) return call.responder.reject(recursive.err());
    run_on_path(call, std::move(*path), [rec = *recursive](const disk_path& p) { return fs::remove_path(p, rec); });
}

void fs_plugin::run_rename(invocation call) {
    // The entries themselves move, a link as a link.
    auto from = path_arg(call, "oldPath", "oldPathBaseDir", last_link::keep);
    if (!from) return call.responder.reject(from.err());
    auto to = path_arg(call, "newPath", "newPathBaseDir", last_link::keep);
    if (!to) return call.responder.reject(to.err());
    // run_on_path admits one claim, so the target's claim is admitted here, also on the pool. The
    // rename happens only when both paths have passed.
    run_on_path(call, std::move(*from), [t = std::move(*to)](const disk_path& f) -> noresult {
        auto target = t.admit();
        if (!target) return target.take_error();
        return fs::rename_path(f, *target);
    });
}

// Builds the claim from the path argument, the base folder named in `options` and the scopes of
// the command. It does not test the path against the scope; that happens in admit.
result<path_claim> fs_plugin::path_arg(const invocation& call, std::string_view key, std::string_view base_key,
                                       last_link last) const {
    auto path = read_arg<std::string>(call, key);
    if (!path) return path.take_error();
    // System calls read a path up to the first NUL, so "a", NUL, "b" would be tested as one path
    // and opened as "a".
    if (path->find('\0') != std::string::npos)
        return make_error("invalid_args", invalid_args(key, call.command, "a path cannot hold a NUL character"));
    auto base = base_of(call, base_key);
    if (!base) return base.take_error();
    // Without known folders there is nothing to resolve a base against, so the path is only
    // normalised.
    std::string absolute = m_paths ? resolve_path(*path, *base, *m_paths) : normalize_path(*path);
    // The claim points at the plug-in's scope and does not copy it, so both must stay in place
    // until the claim is admitted.
    return path_claim{&m_scope, std::move(absolute), last, call.access.command_scopes, m_paths};
}

} // namespace shell::plugins
