/*
 * Shows the platform's open, save and message dialogs for calls from the page and answers each
 * call with the outcome. A runner first turns the call's arguments into dialog options and rejects
 * the call when one is malformed, before any dialog is asked for. The call's responder then moves
 * into the callback given to the platform, which answers later. Open and save add what was picked
 * to the application's picked paths before they answer, so a path the page receives is already
 * admitted. A page script sends alert and confirm to the same plug-in.
 */
#include "shell/plugins/dialog/dialog_plugin.hpp"

#include "shell/core/app.hpp"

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

// Reads one typed member of `options` with three outcomes: an error when the type is wrong, an
// empty optional when it is absent or null, else the value. A title of 5 is refused, while a null
// title counts as not given.
template <class T>
result<std::optional<T>> member(const invocation& call, const nlohmann::json& options, std::string_view key) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return std::optional<T>{};
    if (!arg_traits<T>::accepts(*it))
        return bad_options(call, "`" + std::string(key) + "` must be " + std::string(arg_traits<T>::expected) +
                                     ", found " + std::string(json_kind(*it)));
    return std::optional<T>(arg_traits<T>::get(*it));
}

// An empty list stands for no filters. One bad entry refuses the whole list: [{"name": "Images",
// "extensions": ["png"]}] gives one filter, the same entry without extensions an error.
result<std::vector<file_filter>> filters_of(const invocation& call, const nlohmann::json& options) {
    std::vector<file_filter> out;
    auto it = options.find("filters");
    if (it == options.end() || it->is_null()) return out;
    if (!it->is_array()) return bad_options(call, "`filters` must be an array of {name, extensions}");
    for (const auto& f : *it) {
        // The contains tests must come before the brackets, because a const json object may not be
        // indexed with a key it lacks.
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
    // All three are read before `out` is touched, so a failure leaves it as it was.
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

// The open dialog a call asks for, and whether a folder picked in it
// admits everything below it or only its direct entries.
struct open_request {
    open_dialog_options options;
    bool recursive = false;
};

result<open_request> open_request_of(const invocation& call) {
    auto options = options_of(call);
    if (!options) return options.take_error();
    open_request out;
    if (auto r = common_options(call, *options, out.options); !r) return r.take_error();
    auto directory = member<bool>(call, *options, "directory");
    if (!directory) return directory.take_error();
    auto multiple = member<bool>(call, *options, "multiple");
    if (!multiple) return multiple.take_error();
    auto recursive = member<bool>(call, *options, "recursive");
    if (!recursive) return recursive.take_error();
    // An absent or null flag counts as false: one file, and direct entries only for a folder.
    out.options.directory = directory->value_or(false);
    out.options.multiple = multiple->value_or(false);
    out.recursive = recursive->value_or(false);
    return out;
}

// Matches exactly, so "Info" is refused, with the word found quoted in the message.
result<message_kind> message_kind_of(const invocation& call, const std::string& kind) {
    if (kind == "info") return message_kind::info;
    if (kind == "warning") return message_kind::warning;
    if (kind == "error") return message_kind::error;
    const std::string reason = R"(expected "info", "warning" or "error", found ")" + kind + "\"";
    return make_error("invalid_args", invalid_args("kind", call.command, reason));
}

// These arguments stand at the top level of the call, not in an `options` object as for open and
// save.
result<message_dialog_options> message_options_of(const invocation& call) {
    auto text = read_arg<std::string>(call, "message");
    if (!text) return text.take_error();
    auto title = read_optional_arg<std::string>(call, "title");
    if (!title) return title.take_error();
    auto kind = read_optional_arg<std::string>(call, "kind");
    if (!kind) return kind.take_error();
    auto ok_label = read_optional_arg<std::string>(call, "okLabel");
    if (!ok_label) return ok_label.take_error();
    // A missing kind becomes "info" first, so it takes the same check as a given one.
    auto k = message_kind_of(call, kind->value_or("info"));
    if (!k) return k.take_error();
    message_dialog_options o;
    o.message = std::move(*text);
    o.title = std::move(*title);
    o.ok_label = std::move(*ok_label);
    o.kind = *k;
    return o;
}

// What the user picked, admitted by the path scopes for this run: files,
// or folders with their direct entries or everything below them.
void admit_picked(picked_paths& picks, const std::vector<std::string>& picked, bool folders, bool recursive) {
    for (const auto& path : picked) {
        if (folders) picks.allow_directory(path, recursive);
        else picks.allow_file(path);
    }
}

void run_open(invocation call) {
    auto request = open_request_of(call);
    if (!request) return call.responder.reject(request.err());
    // Copied out now, because the options are moved into the dialog call below while the callback
    // still needs these flags.
    const bool folders = request->options.directory, many = request->options.multiple, below = request->recursive;
    // A plain pointer, so the application must outlive the callback.
    auto* picks = &call.app->picked_paths();
    call.app->platform().dialogs().open(
        std::move(request->options), [r = std::move(call.responder), picks, folders, many, below](auto picked) mutable {
            if (!picked) return r.reject(picked.err().message);
            // No value and an empty list both answer null, and nothing is admitted.
            if (!*picked || (*picked)->empty()) return r.resolve(nullptr);
            admit_picked(*picks, **picked, folders, below);
            // With /a and /b picked, `multiple` answers ["/a", "/b"]; without it the answer is the
            // bare string "/a", not a list. The list has a first element here, since an empty one
            // returned above.
            if (many) return r.resolve(**picked);
            r.resolve((**picked).front());
        });
}

void run_save(invocation call) {
    auto options = options_of(call);
    if (!options) return call.responder.reject(options.err());
    save_dialog_options o;
    if (auto r = common_options(call, *options, o); !r) return call.responder.reject(r.err());
    auto* picks = &call.app->picked_paths();
    call.app->platform().dialogs().save(std::move(o), [r = std::move(call.responder), picks](auto picked) mutable {
        if (!picked) return r.reject(picked.err().message);
        if (!*picked) return r.resolve(nullptr);
        // Admitted as a single file, and before the answer, so that the page can write to the path
        // as soon as it learns it.
        picks->allow_file(**picked);
        r.resolve(**picked);
    });
}

// Answers when the user has closed the box.
void run_message(invocation call) {
    auto options = message_options_of(call);
    if (!options) return call.responder.reject(options.err());
    call.app->platform().dialogs().message(std::move(*options),
                                           [r = std::move(call.responder)](noresult shown) mutable {
                                               if (!shown) return r.reject(shown.err().message);
                                               r.resolve(nullptr);
                                           });
}

} // namespace

// Ties each command name to the permission that grants it and to the function that runs it.
dialog_plugin::dialog_plugin() : plugin("dialog") {
    add_command("open", "allow-open", run_open);
    add_command("save", "allow-save", run_save);
    add_command("message", "allow-message", run_message);
}

std::vector<std::string> dialog_plugin::page_scripts() const { return {dialog_page_script()}; }

// The script does nothing in a nested frame or where the IPC object is missing. Its text helper
// gives '' for undefined and for a value whose conversion throws, so alert() sends "" but
// alert(null) sends "null". A rejected call is swallowed, so it does not surface in the page as an
// unhandled rejection.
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
