/*
 * Gives pages three commands for opening a URL, opening a path and revealing an item, and gives
 * the program an open_path() of its own. Each page command reads its argument, makes its checks,
 * calls the platform's opener and turns the outcome into the page's answer. open_path() instead
 * moves itself to the main thread when needed, using the application pointer that setup() stores.
 * The optional page script sends link clicks back through the open_url command, so they meet the
 * same scope check.
 */
#include "shell/plugins/opener/opener_plugin.hpp"

#include "shell/core/app.hpp"
#include "shell/plugins/opener/scope.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace shell::plugins {

namespace {

// Success resolves with null; a failure passes on the message alone.
void answer(responder& r, noresult done) {
    if (!done) return r.reject(done.err().message);
    r.resolve(nullptr);
}

// {url, with?}: `with` (a program to use) is not taken; the default
// handler always opens the URL.
void run_open_url(invocation call) {
    auto url = read_arg<std::string>(call, "url");
    if (!url) return call.responder.reject(url.err());
    // URLs are held to the global scope, whereas run_open_path uses the command scopes of the
    // call.
    if (auto allowed = opener::check_url(*url, call.access.global_scope); !allowed)
        return call.responder.reject(allowed.err());
    answer(call.responder, call.app->platform().opener().open_url(*url));
}

// {path, with?}: only paths of the grant's command scope; the path opened
// is the normalised one that was checked.
void run_open_path(invocation call) {
    auto path = read_arg<std::string>(call, "path");
    if (!path) return call.responder.reject(path.err());
    if (auto allowed = opener::check_path(*path, call.access.command_scopes, call.app->paths()); !allowed)
        return call.responder.reject(allowed.err());
    answer(call.responder, call.app->platform().opener().open_path(normalize_path(*path)));
}

// {path}: shows the folder that holds an existing item.
void run_reveal_item_in_dir(invocation call) {
    auto path = read_arg<std::string>(call, "path");
    if (!path) return call.responder.reject(path.err());
    // Normalised first, so the absolute test, the stat and the reveal all see the same path. No
    // scope is consulted here; the item just has to exist.
    const std::string item = normalize_path(*path);
    struct stat st {};
    if (!is_absolute_path(item)) return call.responder.reject("not an absolute path: " + *path);
    // stat follows symbolic links, so a link whose target is gone is rejected as missing.
    if (::stat(item.c_str(), &st) != 0) {
        // errno is copied at once because building the message may change it. A missing item gives
        // "No such file or directory (os error 2)".
        const int code = errno;
        return call.responder.reject(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
    }
    answer(call.responder, call.app->platform().opener().reveal(item));
}

} // namespace

opener_plugin::opener_plugin(opener_options options) : plugin("opener"), m_options(options) {
    add_command("open_url", "allow-open-url", run_open_url);
    add_command("open_path", "allow-open-path", run_open_path);
    add_command("reveal_item_in_dir", "allow-reveal-item-in-dir", run_reveal_item_in_dir);
}

noresult opener_plugin::setup(app& application, const nlohmann::json&) {
    m_app = &application;
    return {};
}

void opener_plugin::open_path(std::string path, open_reply reply) {
    // Captures this, so the plug-in must outlive a posted task. The reply is moved in, which makes
    // the closure move-only and is why post() takes it by std::move.
    auto run = [this, path = std::move(path), reply = std::move(reply)]() mutable {
        reply(m_app->platform().opener().open_path(path));
    };
    // On the main thread the reply is called before open_path() returns; from another thread it
    // comes later, so callers must be ready for both.
    if (is_main_thread()) return run();
    m_app->post(std::move(run));
}

std::vector<std::string> opener_plugin::page_scripts() const {
    if (!m_options.open_links) return {};
    return {link_click_script()};
}

std::string link_click_script() {
    // Bubbling listener on the window: page handlers run first and may take
    // the click (defaultPrevented).
    return R"JS((() => {
  'use strict';
  if (window.top !== window) return;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) =>
      node && typeof node.nodeName === 'string' && node.nodeName.toUpperCase() === 'A');
    if (!anchor || !anchor.href) return;
    if (!(anchor.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(anchor.href); } catch (e) { return; }
    if (!schemes.includes(url.protocol)) return;
    event.preventDefault();
    const ipc = window.__ZORVU_IPC__;
    if (ipc) ipc.invoke('plugin:opener|open_url', { url: anchor.href }).catch(() => {});
  });
})();
)JS";
}

} // namespace shell::plugins
