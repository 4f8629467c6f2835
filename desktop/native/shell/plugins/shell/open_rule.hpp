#pragma once

#include "shell/ground/result.hpp"

#include <string>
#include <string_view>

namespace shell::plugins::shell_open {

// The rule a value for `open` must match when the plug-in's settings give
// none of their own.
inline constexpr std::string_view k_default_rule = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Fails with a validation error naming argument position 0 and the rule.
noresult check_open(std::string_view value, std::string_view rule = k_default_rule);

} // namespace shell::plugins::shell_open
