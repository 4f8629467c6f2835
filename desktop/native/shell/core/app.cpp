/*
 * Ties the shell together: it owns the platform, the windows, trays and plug-ins, and carries
 * calls from pages to the code that answers them. `builder::build` checks the parts, initialises
 * the platform and sets the plug-ins up; `run` then starts the platform loop, which calls `launch`
 * to create the configured windows. Calls arrive as page messages or as scheme requests, pass
 * `admit`, become an `invocation`, and go through `invoke` to a plug-in or the program's handler.
 * Scheme requests outside the binary route are served from the assets.
 */
#include "shell/core/app.hpp"

#include "shell/core/ipc.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace shell {

namespace {

constexpr std::string_view k_app_origin = "app://localhost";

scheme_response text_response(int status, std::string_view text) {
    scheme_response out;
    out.status = status;
    out.content_type = "text/plain; charset=utf-8";
    out.body.assign(text.begin(), text.end());
    return out;
}

} // namespace

// Later initialisers read the members and not the parameters, which have been moved from by then.
// This needs `m_context` and `m_platform` to be declared before the members that use them. The
// dispatcher is shared because answers and delayed tasks hold on to it.
app::app(app_context context, std::unique_ptr<shell::platform> platform,
         std::vector<std::unique_ptr<shell::plugin>> plugins, shell::invoke_handler handler, setup_hook setup)
    : m_context(std::move(context)),
      m_platform(std::move(platform)),
      m_loop(std::make_shared<dispatcher>(*m_platform)),
      m_paths(m_platform->folders(), m_context.config.identifier),
      m_asset_server(*m_context.assets, m_context.config.security.csp, m_context.config.security.extend_csp),
      m_plugins(std::move(plugins)),
      m_invoke_handler(std::move(handler)),
      m_setup(std::move(setup)) {}

// Everything is taken down here, while the members are still alive: destroying a window calls back
// into `window_destroyed`, which uses the event bus and the window list.
app::~app() {
    // Late answers of worker tasks are dropped from here on.
    m_loop->close();
    m_trays.clear();
    // Destroying reports back (window_destroyed); work on a copy.
    const auto windows = m_windows;
    for (const auto& w : windows) w->destroy();
    m_windows.clear();
}

// At most one window can match, as `make_window` refuses a label already in use.
std::shared_ptr<window> app::get_window(std::string_view label) const {
    for (const auto& w : m_windows)
        if (w->label() == label) return w;
    return nullptr;
}

// Returns a copy that shares ownership, so a caller can loop over it while windows are created or
// destroyed.
std::vector<std::shared_ptr<window>> app::windows() const { return m_windows; }

result<std::string> app::app_url(std::string_view url) const {
    const std::string prefix = std::string(k_app_origin) + "/";
    if (url.find("://") != std::string_view::npos) {
        if (url == k_app_origin || url.substr(0, prefix.size()) == prefix) {
            return url == k_app_origin ? prefix : std::string(url);
        }
        return make_error("invalid_url", "url `" + std::string(url) + "` is not an app path");
    }
    const auto colon = url.find(':');
    const auto slash = url.find_first_of("/?#");
    // Catches addresses that name another place without "://": a leading "//", or a colon before
    // the first slash, question mark or hash. "mailto:x" is refused, while "a?t=1:2" is a path,
    // since its colon comes after the question mark.
    if (url.substr(0, 2) == "//" ||
        (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)))
        return make_error("invalid_url", "url `" + std::string(url) + "` is not an app path");
    std::string_view path = url;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return prefix + std::string(path);
}

bool app::is_app_page(std::string_view url) const {
    const std::string prefix = std::string(k_app_origin) + "/";
    return url == k_app_origin || url.substr(0, prefix.size()) == prefix;
}

result<std::shared_ptr<window>> app::create_window(window_options options) {
    return make_window(std::move(options), false);
}

// The order matters: label and address are checked before anything is made, the native options are
// worked out before `options` and `url` are moved away, and the window gets the same bridge key as
// the scripts in its page. With `page_waits` the window is created but its page is not loaded yet.
result<std::shared_ptr<window>> app::make_window(window_options options, bool page_waits) {
    if (!valid_label(options.label))
        return make_error("invalid_label",
                          "invalid window label `" + options.label + "`: use letters, digits, '-', '/', ':' and '_'");
    if (get_window(options.label))
        return make_error("duplicate_label", "a window with label `" + options.label + "` already exists");
    auto url = app_url(options.url);
    if (!url) return url.take_error();
    native_window_options native_options = native_options_of(options, *url, page_waits);
    auto win = std::make_shared<window>(*this, std::move(options), m_next_window_id++, native_options.bridge_key);
    win->set_start_page(std::move(*url), native_options.load_now);
    // Registered before the backend starts, so that its first events find it.
    m_windows.push_back(win);
    auto native = m_platform->create_window(native_options, *win);
    if (!native) {
        // Takes back the early registration, so that the label is free again after a failed
        // creation.
        std::erase(m_windows, win);
        return native.take_error();
    }
    win->attach(std::move(*native));
    return win;
}

// Fills the gaps in a window's options. A size not given becomes 800 by 600, and a missing title
// the product name.
native_window_options app::native_options_of(const window_options& options, const std::string& url,
                                             bool page_waits) const {
    native_window_options out;
    static_cast<window_flags&>(out) = options; // how it shows, what the user may do
    out.label = options.label;
    out.title = options.title.value_or(m_context.config.product_name);
    out.inner_size = {options.width.value_or(800), options.height.value_or(600)};
    // One given side is enough for a limit, the other being left open: a minimum width of 400
    // alone gives 400 by 0, a maximum height of 900 alone gives 1e6 by 900.
    if (options.min_width || options.min_height)
        out.min_size = logical_size{options.min_width.value_or(0), options.min_height.value_or(0)};
    if (options.max_width || options.max_height)
        out.max_size = logical_size{options.max_width.value_or(1e6), options.max_height.value_or(1e6)};
    // A position needs both coordinates; with only one of them it is left unset.
    if (options.x && options.y) out.position = logical_position{*options.x, *options.y};
    // A pointer into this object's context, not a copy, so it is valid only while the application
    // and its icon are.
    out.icon = m_context.default_window_icon ? &*m_context.default_window_icon : nullptr;
    out.url = url;
    out.load_now = !page_waits;
    out.bridge_key = ipc::make_bridge_key();
    out.user_scripts = page_scripts(options.label, out.bridge_key);
    return out;
}

// The bridge script comes first in the list, then those of the plug-ins in registration order,
// then the global ones, so that later scripts can build on the bridge.
std::vector<std::string> app::page_scripts(const std::string& label, const std::string& bridge_key) const {
    std::vector<std::string> out{ipc::bridge_script(label, m_platform->os(), bridge_key, m_platform->bridge_transport(),
                                                    m_platform->byte_transport())};
    for (const auto& p : m_plugins)
        for (auto& script : p->page_scripts()) out.push_back(std::move(script));
    for (const auto& script : m_context.plugin_global_scripts) out.push_back(script);
    return out;
}

// The event bus is told first, because removing the entry may release the last owner of `w`, and
// its id could not be read afterwards.
void app::window_destroyed(window& w) {
    m_events.forget(w.id());
    std::erase_if(m_windows, [&](const std::shared_ptr<window>& p) { return p.get() == &w; });
}

// Ids must be filled and unique. Unlike a window, a tray icon is listed only once its native part
// exists, so a failure leaves nothing to undo. The returned pointer is borrowed: `m_trays` keeps
// ownership.
result<tray_icon*> app::create_tray(tray_options options) {
    if (options.id.empty()) return make_error("tray", "a tray icon needs an id");
    if (tray_by_id(options.id)) return make_error("tray", "a tray icon with id `" + options.id + "` already exists");
    native_tray_options native_options;
    native_options.id = options.id;
    native_options.icon = options.icon;
    if (options.menu) native_options.menu = options.menu->entries();
    native_options.show_menu_on_left_click = options.show_menu_on_left_click;
    native_options.tooltip = options.tooltip;
    native_options.title = options.title;
    auto tray = std::make_unique<tray_icon>(*this, std::move(options));
    // The platform gets a reference to the icon before the list does. Moving the unique pointer
    // later keeps the object at the same address, so that reference stays good.
    auto native = m_platform->create_tray(native_options, *tray);
    if (!native) return native.take_error();
    tray->attach(std::move(*native));
    m_trays.push_back(std::move(tray));
    return m_trays.back().get();
}

tray_icon* app::tray_by_id(std::string_view id) const {
    for (const auto& t : m_trays)
        if (t->id() == id) return t.get();
    return nullptr;
}

void app::exit(int code) {
    m_exit_code = code;
    m_platform->quit(code);
}

shell::plugin* app::plugin(std::string_view id) const {
    for (const auto& p : m_plugins)
        if (p->id() == id) return p.get();
    return nullptr;
}

noresult app::launch() {
    // Every window of the table gets its page at start, the hidden ones
    // once every shown one has said its page is ready (page_ready): the web
    // process is shared, and until then the shown pages load and draw
    // without others competing. A page that never says so holds the others
    // back until the deadline; a hidden window shown earlier loads its page
    // at once. Events sent to a window meanwhile wait for its page's
    // listeners (event_bus). Without a shown window every page loads at
    // once, as nothing would ever say it is ready.
    const bool one_shown = std::any_of(m_context.config.windows.begin(), m_context.config.windows.end(),
                                       [](const window_options& row) { return row.create && row.visible; });
    bool one_waits = false;
    for (const auto& row : m_context.config.windows) {
        if (!row.create) continue;
        // Only hidden windows wait, and only if some window is shown. With a shown "main" and a
        // hidden "help", "main" loads now, its id goes into `m_awaiting_ready`, and "help" makes
        // `one_waits` true.
        auto created = make_window(row, one_shown && !row.visible);
        if (!created) return created.take_error();
        if (row.visible) m_awaiting_ready.push_back((*created)->id());
        one_waits = one_waits || !(*created)->page_requested();
    }
    if (one_waits) {
        // Through the dispatcher: nothing runs once the application is gone.
        m_platform->post_after(k_hidden_pages_deadline,
                               [loop = m_loop, this] { loop->post([this] { load_hidden_pages(); }); });
    }
    // The program's own set-up runs last and finds the configured windows in place; its error
    // becomes that of the launch.
    if (m_setup) return m_setup(*this);
    return {};
}

// Erasing tells whether this window was still being waited for. A second report, or one from a
// window not on the list, removes nothing and is ignored; the report that empties the list loads
// the hidden pages.
void app::page_ready(const window& w) {
    if (std::erase(m_awaiting_ready, w.id()) == 0 || !m_awaiting_ready.empty()) return;
    load_hidden_pages();
}

// Reached from the last ready report or from the deadline, whichever comes first. Clearing the
// list makes later reports do nothing, and pages already requested are skipped, so a second run is
// harmless to them. A page that fails to load is logged and does not stop the others.
void app::load_hidden_pages() {
    m_awaiting_ready.clear();
    for (const auto& w : windows()) {
        if (w->destroyed() || w->page_requested()) continue;
        if (auto loaded = w->load_page(); !loaded)
            std::fprintf(stderr, "shell: the page of window %s: %s\n", w->label().c_str(),
                         loaded.err().message.c_str());
    }
}

int app::run() {
    return m_platform->run([this] {
        auto launched = launch();
        if (!launched) {
            std::fprintf(stderr, "Failed to setup app: %s\n", launched.err().message.c_str());
            // Inside this member function the name means `app::exit`, so this records the code and
            // asks the platform to quit; it does not end the process on the spot.
            exit(101);
        }
    });
}

// The ready report is handled before any permission lookup and is answered even if its window is
// gone. Other calls are sorted by whether the name starts with "plugin:"; one that merely contains
// it goes to the program.
void app::invoke(invocation call) {
    call.app = this;
    if (call.command == ipc::k_page_ready) {
        if (auto w = call.window.lock()) page_ready(*w);
        return call.responder.resolve(nullptr);
    }
    if (call.command.rfind("plugin:", 0) == 0) return invoke_plugin_command(std::move(call));
    invoke_program_command(std::move(call));
}

void app::invoke_plugin_command(invocation call) {
    // The caller is entered as local with no page address because both routes from a page have
    // already passed `admit`, which turns away pages that are not the app's.
    const acl_caller caller{call.window_label, call.webview_label, true, {}};
    // Permission is checked before the command is looked up, so a command that is not allowed is
    // answered as refused whether or not it exists.
    auto access = authority().check(call.command, caller);
    if (!access) return call.responder.reject(access.err().message, failure_kind::refused);
    const auto parts = parse_plugin_command(call.command);
    const shell::plugin* owner = parts ? plugin(parts->plugin) : nullptr;
    const command_def* def = owner ? owner->find(parts->command) : nullptr;
    if (!def) return call.responder.reject(command_not_found(call.command), failure_kind::not_found);
    // Must come before the call is handed on, as the handler reads its scopes from it.
    call.access = std::move(*access);
    try {
        def->handler(std::move(call));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "shell: command failed: %s\n", e.what());
    }
}

void app::invoke_program_command(invocation call) {
    // The program's own commands are checked against the table only when the table says that they
    // are listed in it; otherwise they go straight to the handler.
    if (authority().app_commands_looked_up()) {
        const acl_caller caller{call.window_label, call.webview_label, true, {}};
        if (auto access = authority().check(call.command, caller); !access)
            return call.responder.reject(access.err().message, failure_kind::refused);
    }
    try {
        // True means the handler took the call and will answer it, perhaps later. False, or no
        // handler, leads to the not-found answer below, unless an answer was already given.
        if (m_invoke_handler && m_invoke_handler(call)) return;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "shell: command failed: %s\n", e.what());
        // An answer sent before the exception stands; only an open call is rejected with the
        // exception's text.
        if (!call.responder.answered()) call.responder.reject(e.what());
        return;
    }
    if (!call.responder.answered()) call.responder.reject(command_not_found(call.command), failure_kind::not_found);
}

// Names that do not parse, unknown plug-ins and unknown commands all give `none`, the same as a
// command declared without a binary route.
binary_method app::binary_route_of(std::string_view command) const {
    const auto parts = parse_plugin_command(command);
    const shell::plugin* owner = parts ? plugin(parts->plugin) : nullptr;
    const command_def* def = owner ? owner->find(parts->command) : nullptr;
    return def ? def->binary : binary_method::none;
}

// The gate for both routes: the page must be the app's own and present this window's key, and
// either failure gives the same error. A plain message carries no method and is done here; a
// binary request must also use the method its command declares.
noresult app::admit(const window& w, std::string_view command, const call_origin& origin) const {
    if (!is_app_page(origin.page_url) || !ipc::same_key(origin.key, w.bridge_key()))
        return make_error("refused", std::string(k_not_app_page));
    if (!origin.method) return {};
    const binary_method declared = binary_route_of(command);
    if (declared == binary_method::none)
        return make_error("not_found", "command " + std::string(command) + " has no binary route");
    if (*origin.method != method_name(declared))
        return make_error("wrong_method", "command " + std::string(command) + " takes only " +
                                              std::string(method_name(declared)) + " on its binary route");
    return {};
}

invocation app::call_from(window& w, std::string command) const {
    invocation call;
    // Held weakly, so a call still waiting for its answer does not keep a closed window alive.
    // Handlers must lock it and allow for null.
    call.window = w.weak_from_this();
    call.window_label = w.label();
    call.webview_label = w.label();
    call.command = std::move(command);
    return call;
}

void app::handle_page_message(window& w, page_message message, script_reply reply) {
    // The reply moves into the sink before anything is parsed, so that each way out below can
    // answer the page.
    reply_sink sink = [reply = std::move(reply)](shell::reply r) mutable { reply(ipc::reply_json(r)); };
    auto parsed = ipc::parse_message(message.body);
    if (!parsed) {
        // A message that cannot be parsed has no key to check, so the page's address alone
        // decides: an app page is told that the message is malformed, any other only that it is
        // refused.
        const bool ours = is_app_page(message.page_url);
        responder(m_loop, std::move(sink), {})
            .reject(std::string(ours ? k_malformed_message : k_not_app_page),
                    ours ? failure_kind::bad_request : failure_kind::refused);
        return;
    }
    if (auto admitted = admit(w, parsed->cmd, {message.page_url, parsed->key, std::nullopt}); !admitted) {
        responder(m_loop, std::move(sink), {}).reject(admitted.err());
        return;
    }
    invocation call = call_from(w, parsed->cmd);
    call.args = std::move(parsed->args);
    call.responder = responder(m_loop, std::move(sink), parsed->cmd);
    invoke(std::move(call));
}

// Splits requests by path after checking scheme and host. The binary route is tested first, since
// otherwise its paths would be looked up as assets and answered with 404.
void app::handle_scheme_request(window& w, scheme_request request, scheme_reply reply) {
    const auto address = parse_request_address(request.uri);
    if (!address || address->scheme != scheme() || address->host != "localhost")
        return reply(text_response(404, "unknown address"));
    if (address->path.rfind(ipc::k_binary_route, 0) == 0)
        return handle_binary_route(w, *address, std::move(request), std::move(reply));
    auto served = m_asset_server.serve(address->path);
    if (!served) return reply(text_response(404, served.err().message));
    scheme_response out;
    out.status = 200;
    out.content_type = std::move(served->content_type);
    if (served->csp) out.headers.emplace_back("Content-Security-Policy", std::move(*served->csp));
    out.body = std::move(served->body);
    reply(std::move(out));
}

void app::handle_binary_route(window& w, const request_address& address, scheme_request request, scheme_reply reply) {
    // What follows the route prefix is the command name in percent form: "plugin%3Aa%7Cb" becomes
    // "plugin:a|b".
    const std::string key = percent_decode(std::string_view(address.path).substr(ipc::k_binary_route.size()));
    const auto presented = request.header(ipc::k_key_header);
    // The page address is taken from the window and not from the request, and a missing key header
    // counts as empty text.
    if (auto admitted = admit(w, key, {w.page_url(), presented.value_or(""), request.method}); !admitted) {
        scheme_response refusal = ipc::reply_response(
            {.ok = false, .error = admitted.err().message, .kind = failure_kind_of(admitted.err())});
        // A 405 answer has to name the methods that are accepted, here the one the command
        // declares.
        if (refusal.status == 405) refusal.headers.emplace_back("Allow", method_name(binary_route_of(key)));
        return reply(std::move(refusal));
    }
    reply_sink sink = [reply = std::move(reply)](shell::reply r) mutable { reply(ipc::reply_response(std::move(r))); };
    responder answer(m_loop, std::move(sink), key);
    nlohmann::json args = nlohmann::json::object();
    // Without the parameter the arguments stay an empty object. Text that does not parse, or
    // parses to something else such as [1], is a bad request, since handlers look arguments up by
    // name.
    if (auto text = query_parameter(address.query, "args")) {
        args = nlohmann::json::parse(*text, nullptr, false);
        if (args.is_discarded() || !args.is_object())
            return answer.reject(std::string(k_malformed_message), failure_kind::bad_request);
    }
    invocation call = call_from(w, key);
    call.args = std::move(args);
    call.binary_route = true;
    call.file_answers = request.file_answers;
    call.answer_sink = request.answer_sink;
    // These two methods always give the handler a body, an empty one if the request had none; for
    // other methods it is left unset.
    if (request.method == "POST" || request.method == "PUT")
        call.body = request.body ? std::move(*request.body) : binary_body{};
    call.responder = std::move(answer);
    invoke(std::move(call));
}

builder& builder::plugin(std::unique_ptr<shell::plugin> p) {
    m_plugins.push_back(std::move(p));
    return *this;
}

builder& builder::invoke_handler(shell::invoke_handler handler) {
    m_invoke_handler = std::move(handler);
    return *this;
}

builder& builder::setup(setup_hook hook) {
    m_setup = std::move(hook);
    return *this;
}

namespace {

// Compares each plug-in with those before it. Lookup by id returns the first match, so the
// commands of a second one with the same id could never be reached.
noresult refuse_twice_registered(const std::vector<std::unique_ptr<shell::plugin>>& plugins) {
    for (std::size_t i = 0; i < plugins.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (plugins[i]->id() == plugins[j]->id())
                return make_error("build", "plug-in " + plugins[i]->id() + " is registered twice");
    return {};
}

// Where the platform keeps the web views' data, and what it calls the program.
platform_settings settings_for(const config& c, const user_folders& folders, bool automation) {
    // Works from the configuration and folders alone, because the platform needs these settings
    // before the application object exists.
    const path_resolver paths(folders, c.identifier);
    platform_settings settings;
    settings.identifier = c.identifier;
    settings.display_name = c.product_name;
    settings.website_data_dir = paths.resolve(base_directory::app_data) + "/webview";
    settings.website_cache_dir = paths.resolve(base_directory::app_cache) + "/webview";
    settings.automation = automation;
    return settings;
}

// Sets every plug-in up in registration order, each with its entry of the
// configuration's plug-in settings.
noresult set_plugins_up(app& application, const nlohmann::json& plugin_settings) {
    for (const auto& p : application.plugins()) {
        const auto it = plugin_settings.find(p->id());
        // A plug-in without an entry gets JSON null and is still set up.
        const nlohmann::json settings_of = it == plugin_settings.end() ? nlohmann::json() : *it;
        if (auto r = p->setup(application, settings_of); !r)
            return make_error("plugin", "plug-in " + p->id() + ": " + r.err().message);
    }
    return {};
}

} // namespace

// Uses the builder up: its parts are moved into the application, so it can be called only on an
// expiring builder. The required parts are checked before the platform is initialised, so a
// missing one fails without side effects there.
result<std::unique_ptr<app>> builder::build(app_context context, std::unique_ptr<shell::platform> platform) && {
    if (!platform) return make_error("build", "no platform");
    if (!context.authority) return make_error("build", "the context has no permission authority");
    if (!context.assets) return make_error("build", "the context has no assets");
    if (auto r = refuse_twice_registered(m_plugins); !r) return r.take_error();
    if (auto r = platform->init(settings_for(context.config, platform->folders(), m_automation)); !r)
        return r.take_error();
    // Copied first, as the next statement moves the context away while plug-in set-up still needs
    // these settings.
    const nlohmann::json plugin_settings = context.config.plugins;
    std::unique_ptr<app> out(new app(std::move(context), std::move(platform), std::move(m_plugins),
                                     std::move(m_invoke_handler), std::move(m_setup)));
    // Plug-ins receive the finished application. If one fails, `out` is destroyed on return, which
    // takes down whatever the earlier ones created through it.
    if (auto r = set_plugins_up(*out, plugin_settings); !r) return r.take_error();
    return out;
}

} // namespace shell
