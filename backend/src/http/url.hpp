#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvu::http_util {

// Query parameters in the order they appear, keys and values percent-decoded
// ("+" read as a space, as forms and URLSearchParams write it).
using query_list = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space);
// Every byte as %XX (upper-case hex) but letters, digits, "-_.~" and the
// characters of `also_keep`.
std::string percent_encode(std::string_view text, std::string_view also_keep = {});
std::string percent_encode_component(std::string_view text); // like encodeURIComponent
// Splits "path?query" into the raw path and its decoded parameters; nullopt
// when the query holds a malformed escape.
std::optional<query_list> parse_query(std::string_view raw_query);
std::string_view path_of(std::string_view target);
std::string_view query_of(std::string_view target);
const std::string* find_param(const query_list& q, std::string_view key);

} // namespace zorvu::http_util
