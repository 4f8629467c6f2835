#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvu::rest {

// The realtime row filter: a column equal to a value.
struct eq_filter {
    std::string column;
    std::string value;
};

// Why a table query was refused, in PostgREST's terms: its code (answered
// with 400), message and details.
struct refusal {
    std::string code, message, details;
};

// The comparisons the table reads and updates carry out.
enum class compare_op { eq, neq, gt, gte, lt, lte };

struct comparison {
    compare_op op;
    std::string value;
};

// A column filter's operand, "<op>.<value>". The operators PostgREST has and
// this server does not carry out (like, in, is, not., fts, ...) are refused
// with PGRST127 naming them; anything else with PGRST100.
std::variant<comparison, refusal> parse_comparison(std::string_view operand);

// One term of "order=a.desc.nullslast,b": PostgreSQL's default puts nulls
// last going up and first going down.
struct order_term {
    std::string column;
    bool descending = false;
    bool nulls_first = false;
};

// The columns are as written (the caller checks them against the table);
// JSON paths and embedded resources are refused.
std::variant<std::vector<order_term>, refusal> parse_order(std::string_view text);

// A select list's items that are more than a column name or "*": renames,
// casts, JSON paths, embedded resources (PGRST127) and aggregates (PGRST123,
// as the hosted backend answers while they are not enabled).
std::optional<refusal> select_refusal(std::string_view text);

// A realtime filter's operand, "eq.<value>". Any other operator, or a
// missing one, is refused with a message in PostgREST's words.
std::optional<std::string> parse_eq_operand(std::string_view operand, std::string& error);
// A realtime row filter, "<column>=eq.<value>".
std::optional<eq_filter> parse_realtime_filter(std::string_view text, std::string& error);
// A select list "a,b,c" (white space already removed by the client); "*" is
// every column. Names outside `known` are reported in `unknown`.
std::optional<std::vector<std::string>> parse_select(std::string_view text, const std::vector<std::string>& known,
                                                     std::string& unknown);

} // namespace zorvu::rest
