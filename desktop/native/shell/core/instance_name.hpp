#pragma once

#include <string>
#include <string_view>

namespace shell {

// The session bus name under which one copy of an application runs per
// data folder: the identifier (made a valid bus name), then a label made
// from the folder's normalised path. Every start that uses one folder
// finds the same name; two homes on one bus (the installations of a test
// rig, say) are two programs.
std::string instance_name(std::string_view identifier, std::string_view data_folder);

} // namespace shell
