#pragma once

#include "shell/core/app.hpp"
#include "shell/platform/platform.hpp"

#include <memory>
#include <string>
#include <vector>

// One running copy of the program per data folder in the desktop session:
// the store and the device identity have one owner. A later start hands its
// arguments to the running copy and ends.
namespace zorvu {

// What a later start does to the running copy: one link of the deep-link
// scheme goes to the deep-link plug-in ("deep-link://new-url"); any other
// start (without arguments, say) shows the popover (show_popover_for_start).
void handle_later_start(shell::app& application, const std::vector<std::string>& arguments);

// Later starts, handed to the application once it exists: the claim comes
// before the application is built.
class later_starts {
public:
    // For claim_instance: each start's arguments, on the main loop.
    shell::launch_handler handler();
    // Handles what came before, then every start as it comes.
    void attach(shell::app& application);

private:
    struct state {
        shell::app* app = nullptr;
        std::vector<std::vector<std::string>> early;
    };
    std::shared_ptr<state> m_state = std::make_shared<state>();
};

// Claims the running copy's place for the data folder of `identifier` on
// `platform`, or hands this start's arguments to the copy that holds it.
shell::result<shell::instance_claim> claim_running_copy(shell::platform& platform, const std::string& identifier,
                                                        later_starts& starts);

} // namespace zorvu
