#include "rest/filter.hpp"

#include <algorithm>

namespace zorvu::rest {
namespace {

bool valid_column_name(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

std::optional<std::string> parse_eq_operand(std::string_view operand, std::string& error) {
  auto dot = operand.find('.');
  if (dot == std::string_view::npos) {
    error = "\"failed to parse filter (" + std::string(operand) + ")\" (line 1, column 1)";
    return std::nullopt;
  }
  auto op = operand.substr(0, dot);
  if (op != "eq") {
    error = "\"failed to parse filter (" + std::string(operand) + ")\" (line 1, column " + std::to_string(dot + 1) +
            "): only eq is supported";
    return std::nullopt;
  }
  return std::string(operand.substr(dot + 1));
}

std::optional<eq_filter> parse_realtime_filter(std::string_view text, std::string& error) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    error = "invalid filter: expected <column>=eq.<value>";
    return std::nullopt;
  }
  auto column = text.substr(0, eq);
  if (!valid_column_name(column)) {
    error = "invalid filter: bad column name";
    return std::nullopt;
  }
  auto value = parse_eq_operand(text.substr(eq + 1), error);
  if (!value) return std::nullopt;
  return eq_filter{std::string(column), std::move(*value)};
}

std::optional<std::vector<std::string>> parse_select(std::string_view text, const std::vector<std::string>& known,
                                                     std::string& unknown) {
  std::vector<std::string> out;
  if (text == "*") return known;
  while (true) {
    auto comma = text.find(',');
    auto name = text.substr(0, comma);
    if (name == "*") {
      for (auto& k : known)
        if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    } else {
      if (!valid_column_name(name) || std::find(known.begin(), known.end(), name) == known.end()) {
        unknown = std::string(name);
        return std::nullopt;
      }
      out.emplace_back(name);
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

}  // namespace zorvu::rest
