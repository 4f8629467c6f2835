#pragma once

#include <string_view>

// What goes over the bridge between a page and the shell as every side
// spells it: the bridge script, the platform backends that carry its
// messages and requests, and the shell that answers them (the shell's
// README is the contract with the pages).
namespace shell {

// Standard rejection texts; the pages rely on their wording.
inline constexpr std::string_view k_not_app_page = "ipc refused: not an app page";
inline constexpr std::string_view k_malformed_message = "ipc refused: malformed message";
inline constexpr std::string_view k_not_binary_route = "ipc refused: not a binary route";

namespace ipc {

// The script-message handler the page posts to.
inline constexpr std::string_view k_handler_name = "zorvu";
// Binary routes on the app scheme: "/__zorvu_ipc__/<command key>?args=...".
inline constexpr std::string_view k_binary_route = "/__zorvu_ipc__/";
// The request header in which the bridge script sends the view's key with
// each request to a binary route.
inline constexpr std::string_view k_key_header = "Zorvu-Bridge-Key";

} // namespace ipc

} // namespace shell
