#pragma once

#include "shell/core/plugin.hpp"

#include <string>
#include <vector>

namespace shell::plugins {

// Open, save and message dialogs through the platform's dialogs. What the
// user picks is added to the application's picked paths, which the path
// scopes (the fs plug-in's) admit for this run. Its page
// script turns the page's alert box into a message dialog and its confirm
// box into "plugin:dialog|confirm" (which the capability does not grant).
class dialog_plugin final : public plugin {
public:
    dialog_plugin();
    std::vector<std::string> page_scripts() const override;
};

// The page script: alert(text) shows the message dialog without waiting;
// confirm(text) sends its call and answers false (not confirmed), since a
// synchronous answer cannot wait for a dialog.
std::string dialog_page_script();

} // namespace shell::plugins
