/*
 * Passes clipboard reads and writes to the clipboard plug-in and settles the responder from its
 * callback, turning a plug-in error into its message text.
 */
#include "commands/clipboard.hpp"

#include "shell/plugins/clipboard-manager/clipboard_manager_plugin.hpp"

namespace zorvu {

namespace {

// Rejects the answer itself when the plug-in is missing, so callers just return on null.
shell::plugins::clipboard_manager_plugin* clipboard_of(shell::app& application, shell::responder& answer) {
    auto* plugin = application.plugin<shell::plugins::clipboard_manager_plugin>();
    if (!plugin) answer.reject("the clipboard plug-in is not registered");
    return plugin;
}

} // namespace

void read_clipboard(shell::app& application, shell::responder answer) {
    auto* clipboard = clipboard_of(application, answer);
    if (!clipboard) return;
    // The responder moves into the callback only after clipboard_of has had its chance to reject
    // through it.
    clipboard->read_text([answer = std::move(answer)](shell::result<std::string> text) mutable {
        if (!text) return answer.reject(text.err().message);
        answer.resolve(std::move(*text));
    });
}

void copy_to_clipboard(shell::app& application, std::string text, shell::responder answer) {
    auto* clipboard = clipboard_of(application, answer);
    if (!clipboard) return;
    clipboard->write_text(std::move(text), [answer = std::move(answer)](shell::noresult done) mutable {
        if (!done) return answer.reject(done.err().message);
        // A finished write carries no data, so success is answered with null.
        answer.resolve(nullptr);
    });
}

} // namespace zorvu
