#include "shell/plugins/fs/fs_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/plugins/fs/file_ops.hpp"

namespace shell::plugins {

namespace {

failure_kind kind_of(const error& e) {
    if (e.code == "invalid_args") return failure_kind::bad_request;
    if (e.code == "forbidden_path") return failure_kind::refused;
    return failure_kind::failed;
}

void reject(responder& r, const error& e) { r.reject(e.message, kind_of(e)); }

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
    return fs::write_mode{*append, *create, *create_new};
}

// A create that must not replace anything takes a link at the path as
// something there; any other write goes where a link leads (and is then
// tested there).
fs::last_link last_of(const fs::write_mode& mode) {
    return mode.create_new ? fs::last_link::keep : fs::last_link::follow;
}

// Runs `work` on the blocking pool and answers with what it gives: null
// for a success without value, the JSON value, or the error.
template <class Work>
void run_blocking(invocation& call, Work work) {
    call.app->spawn_blocking([work = std::move(work), r = std::move(call.responder)]() mutable {
        auto done = work();
        if (!done) return reject(r, done.err());
        if constexpr (std::is_same_v<std::decay_t<decltype(done)>, noresult>) r.resolve(nullptr);
        else r.resolve(std::move(*done));
    });
}

// Runs `work` on the blocking pool on what the scope admits of `claim`
// (testing asks the disk, so it runs there too); answers as run_blocking.
template <class Work>
void run_on_path(invocation& call, fs::path_claim claim, Work work) {
    run_blocking(call, [claim = std::move(claim), work = std::move(work)]() mutable {
        using answer = decltype(work(std::declval<const fs::disk_path&>()));
        auto admitted = claim.admit();
        if (!admitted) return answer(admitted.take_error());
        return answer(work(*admitted));
    });
}

} // namespace

fs_plugin::fs_plugin() : plugin("fs") {
    // Whole files as bytes: over the binary routes only, so that no file
    // ever travels as a JSON array of numbers.
    add_command("read_file", "read-all", [this](invocation call) {
        if (!call.binary_route)
            return call.responder.reject("command " + call.command + " answers only on the binary route " +
                                             "/__zorvu_ipc__/" + call.command,
                                         failure_kind::bad_request);
        auto path = path_arg(call, "path", "baseDir");
        if (!path) return reject(call.responder, path.err());
        // A transport that moves files gets the file; the scheme gets bytes.
        call.app->spawn_blocking([p = std::move(*path), r = std::move(call.responder), file = call.file_answers]() mutable {
            auto admitted = p.admit();
            if (!admitted) return reject(r, admitted.err());
            if (file) {
                auto opened = fs::open_whole(*admitted);
                if (!opened) return reject(r, opened.err());
                return r.resolve_bytes(std::move(*opened));
            }
            auto bytes = fs::read_whole(*admitted);
            if (!bytes) return reject(r, bytes.err());
            r.resolve_bytes(std::move(*bytes));
        });
    }, binary_method::get);

    add_command("write_file", "write-all", [this](invocation call) {
        if (!call.binary_route || !call.body)
            return call.responder.reject("command " + call.command + " takes its bytes only as the body of a POST " +
                                             "to the binary route /__zorvu_ipc__/" + call.command,
                                         failure_kind::bad_request);
        auto path = path_arg(call, "path", "baseDir");
        if (!path) return reject(call.responder, path.err());
        auto mode = write_mode_of(call);
        if (!mode) return reject(call.responder, mode.err());
        path->last = last_of(*mode);
        run_on_path(call, std::move(*path), [body = std::move(*call.body), mode = *mode](const fs::disk_path& p) {
            return fs::write_bytes(p, body.source(), mode);
        });
    }, binary_method::post);

    add_command("read_text_file", "read-all", [this](invocation call) {
        auto path = path_arg(call, "path", "baseDir");
        if (!path) return reject(call.responder, path.err());
        run_on_path(call, std::move(*path), [](const fs::disk_path& p) -> result<nlohmann::json> {
            auto bytes = fs::read_whole(p);
            if (!bytes) return bytes.take_error();
            return nlohmann::json(std::string(bytes->begin(), bytes->end()));
        });
    });

    add_command("write_text_file", "write-all", [this](invocation call) {
        auto data = read_json_arg<std::string>(call, "data");
        if (!data) return reject(call.responder, data.err());
        auto path = path_arg(call, "path", "baseDir");
        if (!path) return reject(call.responder, path.err());
        auto mode = write_mode_of(call);
        if (!mode) return reject(call.responder, mode.err());
        path->last = last_of(*mode);
        run_on_path(call, std::move(*path), [text = std::move(*data), mode = *mode](const fs::disk_path& p) {
            return fs::write_bytes(p, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                   mode);
        });
    });

    add_command("exists", "read-all", [this](invocation call) {
        auto path = path_arg(call, "path", "baseDir");
        if (!path) return reject(call.responder, path.err());
        run_on_path(call, std::move(*path), [](const fs::disk_path& p) -> result<nlohmann::json> {
            auto found = fs::exists(p);
            if (!found) return found.take_error();
            return nlohmann::json(*found);
        });
    });

    add_command("mkdir", "write-all", [this](invocation call) {
        auto path = path_arg(call, "path", "baseDir");
        if (!path) return reject(call.responder, path.err());
        auto recursive = option_flag(call, "recursive", false);
        if (!recursive) return reject(call.responder, recursive.err());
        run_on_path(call, std::move(*path), [rec = *recursive](const fs::disk_path& p) { return fs::make_directory(p, rec); });
    });

    for (const bool follow : {true, false}) {
        add_command(follow ? "stat" : "lstat", "read-all", [this, follow](invocation call) {
            // stat tells of what a link leads to, lstat of the link.
            auto path = path_arg(call, "path", "baseDir", follow ? fs::last_link::follow : fs::last_link::keep);
            if (!path) return reject(call.responder, path.err());
            run_on_path(call, std::move(*path), [](const fs::disk_path& p) { return fs::file_info(p); });
        });
    }

    add_command("read_dir", "read-all", [this](invocation call) {
        auto path = path_arg(call, "path", "baseDir");
        if (!path) return reject(call.responder, path.err());
        run_on_path(call, std::move(*path), [](const fs::disk_path& p) { return fs::list_directory(p); });
    });

    add_command("remove", "write-all", [this](invocation call) {
        // A link is removed, never followed.
        auto path = path_arg(call, "path", "baseDir", fs::last_link::keep);
        if (!path) return reject(call.responder, path.err());
        auto recursive = option_flag(call, "recursive", false);
        if (!recursive) return reject(call.responder, recursive.err());
        run_on_path(call, std::move(*path), [rec = *recursive](const fs::disk_path& p) { return fs::remove_path(p, rec); });
    });

    add_command("rename", "write-all", [this](invocation call) {
        // The entries themselves move, a link as a link.
        auto from = path_arg(call, "oldPath", "oldPathBaseDir", fs::last_link::keep);
        if (!from) return reject(call.responder, from.err());
        auto to = path_arg(call, "newPath", "newPathBaseDir", fs::last_link::keep);
        if (!to) return reject(call.responder, to.err());
        run_on_path(call, std::move(*from), [t = std::move(*to)](const fs::disk_path& f) -> noresult {
            auto target = t.admit();
            if (!target) return target.take_error();
            return fs::rename_path(f, *target);
        });
    });
}

noresult fs_plugin::setup(app& application, const nlohmann::json&) {
    auto scope = fs::path_scope::create(application.authority().global_scope(id()), application.paths());
    if (!scope) return scope.take_error();
    m_scope = std::move(*scope);
    m_paths = &application.paths();
    return {};
}

result<fs::path_claim> fs_plugin::path_arg(const invocation& call, std::string_view key, std::string_view base_key,
                                           fs::last_link last) const {
    auto path = read_arg<std::string>(call, key);
    if (!path) return path.take_error();
    if (path->find('\0') != std::string::npos)
        return make_error("invalid_args", invalid_args(key, call.command, "a path cannot hold a NUL character"));
    auto options = options_of(call);
    if (!options) return options.take_error();
    std::optional<base_directory> base;
    if (auto it = options->find(base_key); it != options->end() && !it->is_null()) {
        if (it->is_string()) base = parse_base_directory(it->get<std::string>());
        if (!base)
            return make_error("invalid_args",
                              invalid_args("options", call.command,
                                           "`" + std::string(base_key) + "` must name a base folder (\"Home\", " +
                                               "\"Download\", \"AppData\", ...), found " + it->dump()));
    }
    std::string absolute = m_paths ? fs::resolve_path(*path, base, *m_paths) : normalize_path(*path);
    return fs::path_claim{&m_scope, std::move(absolute), last, call.access.command_scopes, m_paths};
}

} // namespace shell::plugins
