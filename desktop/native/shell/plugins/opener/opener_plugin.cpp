#include "shell/plugins/opener/opener_plugin.hpp"

namespace shell::plugins {

opener_plugin::opener_plugin(opener_options options) : plugin("opener"), m_options(options) {}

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
