#include "shell/plugins/dialog/dialog_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/plugins/fs/fs_plugin.hpp"

namespace shell::plugins {

namespace {

error bad_options(const invocation& call, const std::string& reason) {
    return make_error("invalid_args", invalid_args("options", call.command, reason));
}

// The `options` object of open and save (absent or null: none).
result<nlohmann::json> options_of(const invocation& call) {
    auto it = call.args.find("options");
    if (it == call.args.end() || it->is_null()) return nlohmann::json::object();
    if (!it->is_object()) return bad_options(call, "expected an object, found " + std::string(json_kind(*it)));
    return *it;
}

template <class T>
result<std::optional<T>> member(const invocation& call, const nlohmann::json& options, std::string_view key) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return std::optional<T>{};
    if (!arg_traits<T>::accepts(*it))
        return bad_options(call, "`" + std::string(key) + "` must be " + std::string(arg_traits<T>::expected) +
                                     ", found " + std::string(json_kind(*it)));
    return std::optional<T>(arg_traits<T>::get(*it));
}

result<std::vector<file_filter>> filters_of(const invocation& call, const nlohmann::json& options) {
    std::vector<file_filter> out;
    auto it = options.find("filters");
    if (it == options.end() || it->is_null()) return out;
    if (!it->is_array()) return bad_options(call, "`filters` must be an array of {name, extensions}");
    for (const auto& f : *it) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
            !arg_traits<std::vector<std::string>>::accepts(f["extensions"]))
            return bad_options(call, "`filters` must be an array of {name, extensions}");
        out.push_back({f["name"].get<std::string>(), f["extensions"].get<std::vector<std::string>>()});
    }
    return out;
}

// Title, default path and filters, which open and save share.
template <class Options>
noresult common_options(const invocation& call, const nlohmann::json& options, Options& out) {
    auto title = member<std::string>(call, options, "title");
    if (!title) return title.take_error();
    auto default_path = member<std::string>(call, options, "defaultPath");
    if (!default_path) return default_path.take_error();
    auto filters = filters_of(call, options);
    if (!filters) return filters.take_error();
    out.title = std::move(*title);
    out.default_path = std::move(*default_path);
    out.filters = std::move(*filters);
    return {};
}

void refuse(responder& r, const error& e) {
    r.reject(e.message, e.code == "invalid_args" ? failure_kind::bad_request : failure_kind::failed);
}

} // namespace

dialog_plugin::dialog_plugin() : plugin("dialog") {
    add_command("open", "allow-open", [](invocation call) {
        auto options = options_of(call);
        if (!options) return refuse(call.responder, options.err());
        open_dialog_options o;
        if (auto r = common_options(call, *options, o); !r) return refuse(call.responder, r.err());
        auto directory = member<bool>(call, *options, "directory");
        if (!directory) return refuse(call.responder, directory.err());
        auto multiple = member<bool>(call, *options, "multiple");
        if (!multiple) return refuse(call.responder, multiple.err());
        auto recursive = member<bool>(call, *options, "recursive");
        if (!recursive) return refuse(call.responder, recursive.err());
        o.directory = directory->value_or(false);
        o.multiple = multiple->value_or(false);
        const bool folders = o.directory, many = o.multiple, below = recursive->value_or(false);
        auto* files = call.app->plugin<fs_plugin>();
        call.app->platform().dialogs().open(
            std::move(o), [r = std::move(call.responder), files, folders, many, below](auto picked) mutable {
                if (!picked) return r.reject(picked.err().message);
                if (!*picked || (*picked)->empty()) return r.resolve(nullptr);
                for (const auto& path : **picked) {
                    if (!files) break;
                    if (folders) files->scope().allow_directory(path, below);
                    else files->scope().allow_file(path);
                }
                if (many) return r.resolve(**picked);
                r.resolve((**picked).front());
            });
    });

    add_command("save", "allow-save", [](invocation call) {
        auto options = options_of(call);
        if (!options) return refuse(call.responder, options.err());
        save_dialog_options o;
        if (auto r = common_options(call, *options, o); !r) return refuse(call.responder, r.err());
        auto* files = call.app->plugin<fs_plugin>();
        call.app->platform().dialogs().save(std::move(o), [r = std::move(call.responder), files](auto picked) mutable {
            if (!picked) return r.reject(picked.err().message);
            if (!*picked) return r.resolve(nullptr);
            if (files) files->scope().allow_file(**picked);
            r.resolve(**picked);
        });
    });

    // Answers when the user has closed the box.
    add_command("message", "allow-message", [](invocation call) {
        auto text = read_arg<std::string>(call, "message");
        if (!text) return refuse(call.responder, text.err());
        auto title = read_optional_arg<std::string>(call, "title");
        if (!title) return refuse(call.responder, title.err());
        auto kind = read_optional_arg<std::string>(call, "kind");
        if (!kind) return refuse(call.responder, kind.err());
        auto ok_label = read_optional_arg<std::string>(call, "okLabel");
        if (!ok_label) return refuse(call.responder, ok_label.err());
        message_dialog_options o;
        o.message = std::move(*text);
        o.title = std::move(*title);
        o.ok_label = std::move(*ok_label);
        const std::string k = kind->value_or("info");
        if (k == "info") o.kind = message_kind::info;
        else if (k == "warning") o.kind = message_kind::warning;
        else if (k == "error") o.kind = message_kind::error;
        else
            return call.responder.reject(
                invalid_args("kind", call.command, "expected \"info\", \"warning\" or \"error\", found \"" + k + "\""),
                failure_kind::bad_request);
        call.app->platform().dialogs().message(std::move(o), [r = std::move(call.responder)](noresult shown) mutable {
            if (!shown) return r.reject(shown.err().message);
            r.resolve(nullptr);
        });
    });
}

std::vector<std::string> dialog_plugin::page_scripts() const { return {dialog_page_script()}; }

std::string dialog_page_script() {
    return R"JS((() => {
  'use strict';
  const ipc = window.__ZORVU_IPC__;
  if (window.top !== window || !ipc) return;
  const text = (value) => {
    if (value === undefined) return '';
    try { return String(value); } catch (e) { return ''; }
  };
  window.alert = function alert(message) {
    ipc.invoke('plugin:dialog|message', { message: text(message) }).catch(() => {});
  };
  window.confirm = function confirm(message) {
    ipc.invoke('plugin:dialog|confirm', { message: text(message) }).catch(() => {});
    return false;
  };
})();
)JS";
}

} // namespace shell::plugins
