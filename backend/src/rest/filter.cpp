/*
 * Turns the text of table queries and realtime filters into typed values, or into the refusal to
 * answer with. parse_comparison, parse_order and select_refusal give PostgREST-style codes, while
 * parse_eq_operand, parse_realtime_filter and parse_select report through an out string.
 * select_refusal has to run ahead of parse_select, which takes plain names and "*" and would call
 * anything else an unknown column. Whether a column exists is left to the caller or checked
 * against a list it passes in.
 */
#include "rest/filter.hpp"

#include <algorithm>

namespace zorvu::rest {
namespace {

bool valid_column_name(std::string_view s) {
    if (s.empty() || s.size() > 63) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

const std::pair<std::string_view, compare_op> k_carried_ops[] = {{"eq", compare_op::eq}, {"neq", compare_op::neq},
                                                                 {"gt", compare_op::gt}, {"gte", compare_op::gte},
                                                                 {"lt", compare_op::lt}, {"lte", compare_op::lte}};

// PostgREST's other operators: known, so refused as not carried out rather
// than as unreadable.
constexpr std::string_view k_other_ops[] = {"like", "ilike", "match", "imatch", "in", "is", "isdistinct",
                                            "fts",  "plfts", "phfts", "wfts",   "cs", "cd", "ov",
                                            "sl",   "sr",    "nxr",   "nxl",    "adj"};

refusal not_implemented(const std::string& what, std::string details = {}) {
    return {"PGRST127", "Feature not implemented: " + what, std::move(details)};
}

// `column` counts from 1, so callers add one to a zero-based position.
refusal unreadable(std::string_view kind, std::string_view text, std::size_t column, std::string details) {
    return {"PGRST100",
            "\"failed to parse " + std::string(kind) + " (" + std::string(text) + ")\" (line 1, column " +
                std::to_string(column) + ")",
            std::move(details)};
}

bool is_json_path(std::string_view s) { return s.find("->") != std::string_view::npos; }

// Splits at the commas outside parentheses.
std::vector<std::string_view> top_level_items(std::string_view text) {
    // There is one item more than there are cutting commas: "a,b(c,d)" gives "a" and "b(c,d)", and
    // empty text gives one empty item.
    std::vector<std::string_view> out;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        else if (text[i] == ')' && depth > 0) --depth;
        else if (text[i] == ',' && depth == 0) {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(text.substr(start));
    return out;
}

} // namespace

std::variant<comparison, refusal> parse_comparison(std::string_view operand) {
    const std::string carried = "eq, neq, gt, gte, lt and lte are carried out here";
    // Only the first dot divides, so "eq.1.5" is eq with the value "1.5", and "eq." compares with
    // an empty value.
    auto dot = operand.find('.');
    if (dot == std::string_view::npos)
        return unreadable("filter", operand, operand.size() + 1, "expecting an operator and a value: " + carried);
    auto op = operand.substr(0, dot);
    for (auto& [name, value] : k_carried_ops)
        if (op == name) return comparison{value, std::string(operand.substr(dot + 1))};
    if (op == "not")
        return not_implemented("the not operator (not." + std::string(operand.substr(dot + 1)) + ")", carried);
    // "like(any)" has the base "like" and counts as modified. Without a "(", find gives npos,
    // substr keeps the whole operator and the sizes match.
    auto base = op.substr(0, op.find('('));
    bool modified = base.size() < op.size();
    for (auto name : k_other_ops)
        if (base == name) return not_implemented("the " + std::string(op) + " operator", carried);
    // A plain "eq" has returned already, so what can match here is a carried operator with a
    // modifier, such as "eq(any)".
    if (modified)
        for (auto& [name, value] : k_carried_ops)
            if (base == name) return not_implemented("the " + std::string(op) + " operator", carried);
    return unreadable("filter", operand, 1, "unknown operator \"" + std::string(op) + "\": " + carried);
}

std::variant<std::vector<order_term>, refusal> parse_order(std::string_view text) {
    const std::string expecting = "expecting \"asc\", \"desc\", \"nullsfirst\" or \"nullslast\"";
    std::vector<order_term> out;
    std::size_t offset = 0; // of the term in `text`
    for (auto term : top_level_items(text)) {
        auto dot = term.find('.');
        auto column = term.substr(0, dot);
        // Empty text also ends here, as top_level_items gives one empty term for it.
        if (column.empty()) return unreadable("order", text, offset + 1, "expecting a column name");
        if (is_json_path(column) || column.find('(') != std::string_view::npos)
            return not_implemented("ordering by " + std::string(column), "order takes the table's own columns here");
        order_term t{std::string(column)};
        bool direction_given = false, nulls_given = false;
        std::size_t at = dot;
        while (at != std::string_view::npos) {
            auto next = term.find('.', at + 1);
            auto word = term.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
            // The direction may be given once and before the nulls word, the nulls word once.
            // "a.nullslast.desc" and "a.asc.desc" fall through to the refusal, as does the empty
            // word after a trailing dot.
            if (!direction_given && !nulls_given && (word == "asc" || word == "desc")) {
                t.descending = word == "desc";
                direction_given = true;
            } else if (!nulls_given && (word == "nullsfirst" || word == "nullslast")) {
                t.nulls_first = word == "nullsfirst";
                nulls_given = true;
            } else {
                // `at` is the dot's index within the term; adding 2 steps past the dot and counts
                // from 1. In "a.desc,b.up" the second term has offset 7 and its dot at 1, so "up"
                // is reported at column 10.
                return unreadable("order", text, offset + at + 2,
                                  "unexpected \"" + std::string(word) + "\" " + expecting);
            }
            at = next;
        }
        // Decided after the loop, when the direction is known: "a.desc" gets nulls first,
        // "a.desc.nullslast" keeps what it asked for.
        if (!nulls_given) t.nulls_first = t.descending;
        out.push_back(std::move(t));
        offset += term.size() + 1;
    }
    return out;
}

std::optional<refusal> select_refusal(std::string_view text) {
    for (auto item : top_level_items(text)) {
        const std::string s(item);
        // Tested ahead of the single "(" below, which "count()" holds too and which would turn it
        // into a PGRST127 refusal.
        if (s.find("()") != std::string::npos)
            return refusal{"PGRST123", "Use of aggregate functions is not allowed (" + s + ")", {}};
        if (s.find('(') != std::string::npos) return not_implemented("embedded resources (" + s + ")");
        if (s.find(':') != std::string::npos) return not_implemented("renamed or cast columns (" + s + ")");
        if (is_json_path(s)) return not_implemented("JSON paths (" + s + ")");
    }
    return std::nullopt;
}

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
    // Cut at the first "=", so the value may hold more of them: "name=eq.a=b" filters name by
    // "a=b".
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
            // The star adds, in the order of `known`, only what is not there yet: "b,*" over a, b,
            // c gives b, a, c.
            for (auto& k : known)
                if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
        } else {
            // An empty name, as in "a,", fails too and leaves `unknown` empty.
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

} // namespace zorvu::rest
