/*
 * Checks menu descriptions and turns them into the flat option lists the native side takes, then
 * passes tray events back to the application's handlers. Accelerators are checked when an item is
 * created and duplicate ids when the menu is, so the first bad entry ends creation with an error
 * and no partial menu comes out.
 */
#include "shell/core/tray.hpp"

#include "shell/core/app.hpp"

#include <array>
#include <set>

namespace shell {

namespace {

bool valid_accelerator(std::string_view text) {
    static constexpr std::array<std::string_view, 10> modifiers{
        "CmdOrCtrl", "CommandOrControl", "Cmd", "Command", "Ctrl", "Control", "Alt", "Option", "Shift", "Super"};
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound is <= so that a trailing '+' still yields an empty last part: "Ctrl+" gives
    // "Ctrl", then i = 5 equals the size and adds "", which is refused below.
    while (i <= text.size()) {
        std::size_t j = text.find('+', i);
        if (j == std::string_view::npos) j = text.size();
        parts.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    if (parts.empty() || parts.back().empty()) return false;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
        bool known = false;
        for (auto m : modifiers) known = known || m == parts[k];
        if (!known) return false;
    }
    const std::string_view key = parts.back();
    // A single key may be any printable ASCII character but the space. '+' can't be one, since
    // "Ctrl++" splits into "Ctrl", "" and "". A lone "F" is settled here and doesn't reach the
    // function key check.
    if (key.size() == 1) return key[0] > ' ' && key[0] < 0x7f;
    if (key[0] == 'F' && key.size() <= 3) {
        int n = 0;
        // Reads the number digit by digit: "F12" gives 1, then 12. "F0" and "F25" parse but fall
        // outside the range.
        for (char c : key.substr(1)) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        return n >= 1 && n <= 24;
    }
    static constexpr std::array<std::string_view, 14> named{"Space", "Tab",       "Enter",  "Return", "Escape",
                                                            "Esc",   "Backspace", "Delete", "Up",     "Down",
                                                            "Left",  "Right",     "Home",   "End"};
    for (auto n : named)
        if (n == key) return true;
    return false;
}

} // namespace

result<menu_item> menu_item::create(std::string id, std::string label, bool enabled,
                                    std::optional<std::string> accelerator) {
    if (id.empty()) return make_error("menu", "a menu item needs an id");
    if (accelerator && !valid_accelerator(*accelerator))
        return make_error("menu", "invalid accelerator " + *accelerator);
    menu_entry_options entry;
    entry.type = menu_entry_options::kind::item;
    entry.id = std::move(id);
    entry.label = std::move(label);
    entry.enabled = enabled;
    entry.accelerator = std::move(accelerator);
    return menu_item(std::move(entry));
}

result<menu> menu::create(std::vector<menu_entry> entries) {
    std::vector<menu_entry_options> native_entries;
    std::set<std::string> ids;
    for (auto& e : entries) {
        if (auto* item = std::get_if<menu_item>(&e)) {
            // The menu handler is told only the id, so it couldn't tell two items with the same
            // one apart.
            if (!ids.insert(item->options().id).second)
                return make_error("menu", "two menu items with the id " + item->options().id);
            native_entries.push_back(item->options());
        } else {
            // A separator has no id of its own, so a menu may hold several without a clash.
            menu_entry_options sep;
            sep.type = menu_entry_options::kind::separator;
            native_entries.push_back(sep);
        }
    }
    return menu(std::move(native_entries));
}

tray_icon::tray_icon(shell::app& application, tray_options options)
    : m_app(&application), m_options(std::move(options)) {}

void tray_icon::on_tray_event(const tray_event& event) {
    if (m_options.on_tray_event) m_options.on_tray_event(*this, event);
}

void tray_icon::on_menu_event(std::string_view item_id) {
    if (m_options.on_menu_event) m_options.on_menu_event(*m_app, item_id);
}

} // namespace shell
