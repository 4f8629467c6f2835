#pragma once

#include "shell/core/invocation.hpp"
#include "shell/ground/result.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class app;

using command_handler = std::function<void(invocation call)>;

// The binary route of the app scheme a command is also answered on, by the
// one HTTP method that route is for. Most commands have none: they are
// called only through the message bridge.
enum class binary_method { none, get, post };
std::string_view method_name(binary_method method); // "GET", "POST"; empty for none

// One row of a plug-in's command table. `permission` names the permission
// of the plug-in's manifest (permissions.json) that grants the command.
struct command_def {
    std::string name;
    std::string permission;
    command_handler handler;
    binary_method binary = binary_method::none;
};

// A plug-in: an identifier, a command table, and optional start-up work and
// page scripts. The shell dispatches only commands in the table, and only
// after the permission check. A plug-in reaches the desktop only through
// the platform seam (app().platform()).
class plugin {
public:
    explicit plugin(std::string id) : m_id(std::move(id)) {}
    virtual ~plugin() = default;
    plugin(const plugin&) = delete;
    plugin& operator=(const plugin&) = delete;

    const std::string& id() const { return m_id; }
    const std::vector<command_def>& commands() const { return m_commands; }
    const command_def* find(std::string_view name) const;

    // Called once while the application is built, in registration order,
    // with the plug-in's entry of the configuration (null when it has none).
    virtual noresult setup(app& application, const nlohmann::json& settings);
    // Scripts run in the top frame of every page, after the shell's bridge.
    virtual std::vector<std::string> page_scripts() const { return {}; }

protected:
    void add_command(std::string name, std::string permission, command_handler handler,
                     binary_method binary = binary_method::none);
    // A row whose handler is one of the plug-in's own member functions.
    template <class P>
    void add_command(std::string name, std::string permission, void (P::*handler)(invocation),
                     binary_method binary = binary_method::none) {
        add_command(
            std::move(name), std::move(permission),
            [this, handler](invocation call) { (static_cast<P*>(this)->*handler)(std::move(call)); }, binary);
    }

private:
    std::string m_id;
    std::vector<command_def> m_commands;
};

} // namespace shell
