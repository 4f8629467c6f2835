#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvu::rest {

// The only row filter the clients use: a column equal to a value.
struct eq_filter {
  std::string column;
  std::string value;
};

// A table query parameter's operand, "eq.<value>". Any other operator, or a
// missing one, is refused with a message in PostgREST's words.
std::optional<std::string> parse_eq_operand(std::string_view operand, std::string& error);
// A realtime row filter, "<column>=eq.<value>".
std::optional<eq_filter> parse_realtime_filter(std::string_view text, std::string& error);
// A select list "a,b,c" (white space already removed by the client); "*" is
// every column. Names outside `known` are reported in `unknown`.
std::optional<std::vector<std::string>> parse_select(std::string_view text, const std::vector<std::string>& known,
                                                     std::string& unknown);

}  // namespace zorvu::rest
