#pragma once

#include "shell/core/plugin.hpp"

namespace shell::plugins {

struct opener_options {
    // Links clicked in a page that target a new window (or are clicked with
    // Ctrl or Shift) and use http, https, mailto or tel open in the
    // system's default handler.
    bool open_links = false;
};

// Opens URLs and paths with the system's default application, within the
// opener's scopes (scope.hpp).
class opener_plugin final : public plugin {
public:
    explicit opener_plugin(opener_options options = {});
    std::vector<std::string> page_scripts() const override;

private:
    opener_options m_options;
};

// The link-click script added to every page when open_links is on.
std::string link_click_script();

} // namespace shell::plugins
