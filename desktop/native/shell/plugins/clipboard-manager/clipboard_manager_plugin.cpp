/*
 * Answers the clipboard commands by taking the work to the main thread and calling back with the
 * outcome. A command moves the responder out of its call into a callback, and the public methods
 * carry that callback to the platform's clipboard. Set-up must have run first, since they reach
 * the clipboard through the application it stores.
 */
#include "shell/plugins/clipboard-manager/clipboard_manager_plugin.hpp"

#include "shell/core/app.hpp"

namespace shell::plugins {

namespace {

// Runs `fn` on the main thread: at once when already there.
void on_main(app& application, task fn) {
    if (is_main_thread()) return fn();
    // The caller goes on before fn has run, so fn must own what it uses.
    application.post(std::move(fn));
}

} // namespace

clipboard_manager_plugin::clipboard_manager_plugin() : plugin("clipboard-manager") {
    add_command("read_text", "allow-read-text", &clipboard_manager_plugin::run_read_text);
    add_command("write_text", "allow-write-text", &clipboard_manager_plugin::run_write_text);
}

void clipboard_manager_plugin::run_read_text(invocation call) {
    read_text([r = std::move(call.responder)](result<std::string> text) mutable {
        if (!text) return r.reject(text.err().message);
        r.resolve(std::move(*text));
    });
}

void clipboard_manager_plugin::run_write_text(invocation call) {
    auto text = read_arg<std::string>(call, "text");
    if (!text) return call.responder.reject(text.err());
    write_text(std::move(*text), [r = std::move(call.responder)](noresult done) mutable {
        if (!done) return r.reject(done.err().message);
        r.resolve(nullptr);
    });
}

noresult clipboard_manager_plugin::setup(app& application, const nlohmann::json&) {
    m_app = &application;
    return {};
}

void clipboard_manager_plugin::read_text(text_reply reply) {
    on_main(*m_app,
            [this, reply = std::move(reply)]() mutable { m_app->platform().clipboard().read_text(std::move(reply)); });
}

void clipboard_manager_plugin::write_text(std::string text, done_reply reply) {
    on_main(*m_app, [this, text = std::move(text), reply = std::move(reply)]() mutable {
        // The write's result is there when the call returns, so the reply is made here; a read
        // hands its reply to the clipboard instead.
        reply(m_app->platform().clipboard().write_text(text));
    });
}

} // namespace shell::plugins
