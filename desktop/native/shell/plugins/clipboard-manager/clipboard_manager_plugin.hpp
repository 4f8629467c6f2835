#pragma once

#include "shell/core/plugin.hpp"
#include "shell/ground/unique_function.hpp"
#include "shell/platform/services.hpp"

#include <string>

namespace shell::plugins {

using done_reply = unique_function<void(noresult)>;

// Clipboard text through the platform's clipboard. The clipboard belongs to
// the window system, so every operation runs on the main thread; the
// methods below may be called from any thread and answer there.
class clipboard_manager_plugin final : public plugin {
public:
    clipboard_manager_plugin();
    noresult setup(app& application, const nlohmann::json& settings) override;

    // The clipboard's text, or the clipboard's error.
    void read_text(text_reply reply);
    // Replaces the clipboard's whole content with `text`.
    void write_text(std::string text, done_reply reply);

private:
    void run_read_text(invocation call);
    void run_write_text(invocation call);

    app* m_app = nullptr;
};

} // namespace shell::plugins
