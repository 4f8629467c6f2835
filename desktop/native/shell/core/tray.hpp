/*
 * Holds the description of a tray icon and its link to the native one. Menu items and menus come
 * from create functions that return an error in place of an invalid object, and their other
 * constructors are private, so a menu holds checked entries already flattened to native options.
 * tray_icon keeps the options and, as the tray_host, passes native events to the handlers stored
 * in them.
 */
#pragma once

#include "shell/ground/result.hpp"
#include "shell/platform/native_tray.hpp"
#include "shell/platform/types.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shell {

class app;
class tray_icon;

class menu_item {
public:
    // The id is what the menu handler receives; the accelerator, when given,
    // is "Modifier+...+Key" (CmdOrCtrl, Ctrl, Alt, Shift, Super).
    static result<menu_item> create(std::string id, std::string label, bool enabled,
                                    std::optional<std::string> accelerator);
    const menu_entry_options& options() const { return m_options; }

private:
    explicit menu_item(menu_entry_options options) : m_options(std::move(options)) {}
    menu_entry_options m_options;
};

// Carries no data; its create returns a result as menu_item's does, so both kinds of entry are
// made the same way.
class menu_separator {
public:
    static result<menu_separator> create() { return menu_separator(); }

private:
    menu_separator() = default;
};

using menu_entry = std::variant<menu_item, menu_separator>;

class menu {
public:
    // Item ids must be unique within the menu.
    static result<menu> create(std::vector<menu_entry> entries);
    const std::vector<menu_entry_options>& entries() const { return m_entries; }

private:
    explicit menu(std::vector<menu_entry_options> entries) : m_entries(std::move(entries)) {}
    std::vector<menu_entry_options> m_entries;
};

using tray_event_handler = std::function<void(tray_icon&, const tray_event&)>;
using menu_event_handler = std::function<void(app&, std::string_view item_id)>;

struct tray_options {
    std::string id;
    rgba_image icon;
    std::optional<shell::menu> menu;
    bool show_menu_on_left_click = true;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    tray_event_handler on_tray_event;
    menu_event_handler on_menu_event;
};

// A tray icon the application keeps for its whole life.
class tray_icon final : public tray_host {
public:
    tray_icon(shell::app& application, tray_options options);

    const std::string& id() const { return m_options.id; }
    shell::app& app() const { return *m_app; }
    // Before attach() there is no native icon: this then answers false and geometry() nothing.
    bool is_embedded() const { return m_native && m_native->is_embedded(); }
    std::optional<rect> geometry() const { return m_native ? m_native->geometry() : std::nullopt; }
    const tray_options& options() const { return m_options; }

    void attach(std::unique_ptr<native_tray> native) { m_native = std::move(native); }

    void on_tray_event(const tray_event& event) override;
    void on_menu_event(std::string_view item_id) override;

private:
    // Not owned: the application must outlive the icon, because app() and menu events dereference
    // this.
    shell::app* m_app;
    tray_options m_options;
    // Declared last and so destroyed first, while m_options and its handlers still exist.
    std::unique_ptr<native_tray> m_native;
};

} // namespace shell
