#pragma once

#include "shell/core/invocation.hpp"

#include <string_view>

namespace zorvu {

// The program's own commands, by their exact names.
namespace command_names {
inline constexpr std::string_view show_notification = "show_notification";
inline constexpr std::string_view get_device_info = "get_device_info";
inline constexpr std::string_view read_clipboard = "read_clipboard";
inline constexpr std::string_view copy_to_clipboard = "copy_to_clipboard";
inline constexpr std::string_view save_file = "save_file";
inline constexpr std::string_view open_file = "open_file";
inline constexpr std::string_view generate_qr_code = "generate_qr_code";
inline constexpr std::string_view sync_help_window_frame = "sync_help_window_frame";
inline constexpr std::string_view sync_settings_window_frame = "sync_settings_window_frame";
inline constexpr std::string_view sync_main_popover_frame = "sync_main_popover_frame";
} // namespace command_names

// The invoke handler: the program's own commands, called by the shell on the
// main thread for every name that is not a plug-in command. Takes the call
// (std::move) and returns true for one of its names; returns false, leaving
// the call untouched, for any other name (the shell then rejects it as not
// found).
//
// Arguments are read from the call's JSON object by their exact keys, in
// the order of each command's table row; the application handle and the
// managed TrayAnchor are never read from the page. The three frame commands
// run at once on the main thread, the seven others as tasks on the worker
// pool (save_file's write on the blocking pool). Every call is answered
// exactly once.
bool route_command(shell::invocation& call);

} // namespace zorvu
