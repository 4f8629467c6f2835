/*
 * Serves table reads and updates over HTTP in the manner of PostgREST. A request passes caller(),
 * which settles who is asking, then parse_request(), which turns path, headers and query into a
 * parsed_query; a helper that refuses returns the finished error response, and the handler passes
 * it back. read_rows() builds and runs the SELECT and answer_rows() shapes the result, while
 * handle_patch() uses the same filters for its UPDATE. SQL text and bound values are made in
 * separate passes that have to number their parameters alike. where_clause() keeps both statements
 * to the caller's own rows.
 */
#include "rest/routes.hpp"

#include "auth/identity.hpp"
#include "core/json_util.hpp"
#include "crypto/encoding.hpp"
#include "http/errors.hpp"
#include "http/media_type.hpp"
#include "rest/filter.hpp"
#include "rest/tables.hpp"

#include <algorithm>
#include <charconv>
#include <variant>

namespace zorvu::rest {
namespace {

using s = bhttp::status;
// The handlers cut this many characters off the path to get the table name, so they may only be
// routed under this prefix.
constexpr std::string_view k_prefix = "/rest/v1/";

// A value ready to bind; `type` tells which field counts. Booleans travel as the integers 0 and 1
// and times as milliseconds, both in int_value.
struct bound_value {
    enum { text, integer, null } type = text;
    std::string text_value;
    std::int64_t int_value = 0;
    // A time finer than the column's whole milliseconds that falls between
    // two of them; int_value is the millisecond before it.
    bool between_ms = false;
};

// Whether an ISO time has digits past the milliseconds that are not zero.
bool finer_than_ms(const std::string& v) {
    // dot + 4 skips the point and three digits: ".1234" still has the 4 to show and is finer,
    // ".1230" is not.
    auto dot = v.find('.');
    if (dot == std::string::npos) return false;
    for (std::size_t i = dot + 4; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i)
        if (v[i] != '0') return true;
    return false;
}

const char* kind_name(column_kind k) {
    switch (k) {
    case column_kind::uuid:
        return "uuid";
    case column_kind::integer:
        return "bigint";
    case column_kind::boolean:
        return "boolean";
    case column_kind::time_ms:
        return "timestamp with time zone";
    default:
        return "text";
    }
}

// A filter or body value in the column's own type, or a PostgreSQL-style error.
std::variant<bound_value, api_response> typed_value(const column& c, const std::string& v) {
    auto bad = [&] {
        return rest_error(s::bad_request, "22P02",
                          std::string("invalid input syntax for type ") + kind_name(c.kind) + ": \"" + v + "\"");
    };
    bound_value b;
    switch (c.kind) {
    case column_kind::text:
        b.text_value = v;
        return b;
    case column_kind::uuid:
        if (!crypto::is_uuid(v)) return bad();
        b.text_value = v;
        for (auto& ch : b.text_value) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return b;
    case column_kind::integer: {
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), b.int_value);
        // The whole text must be the number: "12a" stops early at ptr, and a value past 64 bits
        // sets ec, so both get 22P02.
        if (ec != std::errc() || ptr != v.data() + v.size()) return bad();
        b.type = bound_value::integer;
        return b;
    }
    case column_kind::boolean:
        if (v != "true" && v != "false") return bad();
        b.type = bound_value::integer;
        b.int_value = v == "true";
        return b;
    case column_kind::time_ms: {
        std::int64_t ms = 0;
        if (!parse_iso8601(v, ms)) return bad();
        b.type = bound_value::integer;
        b.int_value = ms;
        b.between_ms = finer_than_ms(v);
        return b;
    }
    }
    return bad();
}

void bind(db::statement& st, int i, const bound_value& b) {
    if (b.type == bound_value::integer) st.bind(i, b.int_value);
    else if (b.type == bound_value::null) st.bind_null(i);
    else st.bind(i, b.text_value);
}

ojson cell(db::statement& st, int i, const column& c) {
    // Null is tested before the kind, so a null becomes JSON null rather than a false or a time.
    if (st.is_null(i)) return nullptr;
    switch (c.kind) {
    case column_kind::integer:
        return st.integer(i);
    case column_kind::boolean:
        return st.integer(i) != 0;
    case column_kind::time_ms:
        return iso8601_ms(st.integer(i));
    default:
        return st.text(i);
    }
}

// One condition of the WHERE clause, its value already converted to the column's type. `col`
// points at the table's description and does not own it.
struct filter {
    const column* col;
    compare_op op;
    bound_value value;
};

struct sort_term {
    const column* col;
    bool descending, nulls_first;
};

// All that a request asks for, filled step by step by parse_request and its helpers. `tbl` has to
// be set before filters and order are read, as both look columns up through it. An unset limit
// means no limit, which differs from a limit of 0.
struct parsed_query {
    const table* tbl = nullptr;
    std::vector<const column*> selected;
    std::vector<filter> filters;
    std::vector<sort_term> order;
    std::optional<std::int64_t> limit, offset;
    bool object = false;         // Accept: one object rather than an array
    bool representation = false; // Prefer: return=representation
};

// Caller and table; anonymous callers see no rows.
struct caller_info {
    bool anon = true;
    std::string user_id;
};

// The API key is checked before the token, and with no bearer token the anon key is checked in its
// place. Only the ok status carries a user id; the anon one goes on without, and the rest end in a
// 401.
std::variant<caller_info, api_response> caller(const api_request& req, const context& ctx) {
    bool missing = false;
    if (!auth::api_key_ok(req, ctx, missing)) return api_key_error(missing);
    auto token = auth::bearer_token(req).value_or(ctx.cfg.anon_key);
    auto check = auth::check_access_token(token, ctx);
    switch (check.status) {
    case auth::token_status::ok:
        return caller_info{false, check.who.user_id};
    case auth::token_status::anon:
        return caller_info{};
    case auth::token_status::expired:
        return rest_error(s::unauthorized, "PGRST303", "JWT expired");
    case auth::token_status::ended:
        return rest_error(s::unauthorized, "PGRST301", "JWT session has ended");
    default:
        return rest_error(s::unauthorized, "PGRST301", "JWSError JWSInvalidSignature");
    }
}

api_response refused(const refusal& r) { return rest_error(s::bad_request, r.code, r.message, r.details); }

api_response unknown_column(const table& t, const std::string& name) {
    return rest_error(s::bad_request, "42703", "column " + t.name + "." + name + " does not exist");
}

// The items of a comma-separated header value, white space around each
// removed, empty ones left out.
std::vector<std::string_view> header_items(std::string_view value) {
    std::vector<std::string_view> out;
    while (!value.empty()) {
        auto comma = value.find(',');
        auto item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // "a, ,b" yields a and b. The views point into the header's text, which must outlive them.
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// The answer's shape from Accept: the first media type listed that can be
// served. Others (CSV, GeoJSON, plans, stripped nulls) are refused as the
// hosted backend refuses a type it does not have.
std::optional<api_response> read_accept(const api_request& req, parsed_query& q) {
    std::string accept = req.header(bhttp::field::accept);
    if (accept.empty()) return std::nullopt;
    for (auto listed : header_items(accept)) {
        std::string item(listed);
        for (auto& ch : item) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        item.erase(std::remove_if(item.begin(), item.end(), [](char ch) { return ch == ' ' || ch == '\t'; }),
                   item.end());
        // Parameters are split off the type and, apart from nulls=stripped, ignored: weights such
        // as ;q=0.5 do not reorder the list, so the order written decides.
        auto semi = item.find(';');
        std::string type = item.substr(0, semi);
        std::string params = semi == std::string::npos ? std::string() : item.substr(semi);
        if (params.find("nulls=stripped") != std::string::npos) continue;
        if (type == "application/vnd.pgrst.object+json") {
            q.object = true;
            return std::nullopt;
        }
        if (type == "application/json" || type == "application/vnd.pgrst.array+json" || type == "application/*" ||
            type == "*/*")
            return std::nullopt;
    }
    return rest_error(s::not_acceptable, "PGRST107", "None of these media types are available: " + accept);
}

// Every preference of Prefer is honoured or the request is refused: a read
// honours none but handling=strict; an update also return=minimal and
// return=representation.
std::optional<api_response> read_prefer(const api_request& req, bool is_read, parsed_query& q) {
    std::string unhonoured;
    auto [first, last] = req.headers.equal_range("prefer");
    for (auto it = first; it != last; ++it)
        for (auto token : header_items(it->value())) {
            if (token == "handling=strict") continue;
            if (!is_read && (token == "return=minimal" || token == "return=representation")) {
                // Assigned rather than or-ed, so with both given the last one wins.
                q.representation = token == "return=representation";
                continue;
            }
            unhonoured += (unhonoured.empty() ? "" : ", ") + std::string(token);
        }
    if (unhonoured.empty()) return std::nullopt;
    return rest_error(s::bad_request, "PGRST122", "Preferences not honoured: " + unhonoured,
                      "Invalid preferences: " + unhonoured);
}

std::optional<api_response> read_order(const std::string& value, parsed_query& q) {
    auto terms = parse_order(value);
    if (auto* r = std::get_if<refusal>(&terms)) return refused(*r);
    for (auto& t : std::get<std::vector<order_term>>(terms)) {
        const column* c = q.tbl->find(t.column);
        if (!c) return unknown_column(*q.tbl, t.column);
        q.order.push_back({c, t.descending, t.nulls_first});
    }
    return std::nullopt;
}

// limit, offset and order: on a read only.
std::optional<api_response> read_paging(const std::string& key, const std::string& value, bool is_read,
                                        parsed_query& q) {
    // Refused rather than ignored: dropping a limit would change more rows than the request meant
    // to.
    if (!is_read)
        return refused({"PGRST127", "Feature not implemented: " + key + " on an update",
                        "An update changes every row its filters match"});
    if (key == "order") return read_order(value, q);
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Zero passes, and limit=0 then yields no rows. Negative numbers are refused; a limit of -1
    // would lift the limit in the SQL.
    if (ec != std::errc() || ptr != value.data() + value.size() || n < 0)
        return rest_error(s::bad_request, "PGRST100", "\"failed to parse " + key + " (" + value + ")\"");
    (key == "limit" ? q.limit : q.offset) = n;
    return std::nullopt;
}

// "<column>=<operator>.<value>", the value in the column's type.
std::optional<api_response> read_filter(const std::string& key, const std::string& value, parsed_query& q) {
    const column* c = q.tbl->find(key);
    if (!c) return unknown_column(*q.tbl, key);
    auto parsed = parse_comparison(value);
    if (auto* r = std::get_if<refusal>(&parsed)) return refused(*r);
    auto& cmp = std::get<comparison>(parsed);
    auto typed = typed_value(*c, cmp.value);
    if (auto* r = std::get_if<api_response>(&typed)) return *r;
    q.filters.push_back({c, cmp.op, std::get<bound_value>(typed)});
    return std::nullopt;
}

// One query parameter; `select` keeps the select list for later.
std::optional<api_response> read_parameter(const std::string& key, const std::string& value, bool is_read,
                                           parsed_query& q, std::string& select) {
    if (key == "select") {
        select = value;
        return std::nullopt;
    }
    // These names are taken before any column lookup, so a column called limit could not be
    // filtered on.
    if (key == "limit" || key == "offset" || key == "order") return read_paging(key, value, is_read, q);
    if (key == "or" || key == "and" || key == "not.or" || key == "not.and")
        return refused({"PGRST127", "Feature not implemented: the logical operator " + key + "=",
                        "Column filters are joined by and, one parameter each"});
    if (key == "columns" || key == "on_conflict")
        return refused({"PGRST127", "Feature not implemented: the " + key + " parameter", {}});
    if (key.find("->") != std::string::npos)
        return refused({"PGRST127", "Feature not implemented: filters on JSON paths (" + key + ")", {}});
    // Comes after "not.or" and "not.and", which hold a dot of their own. The last dot divides:
    // "a.b.order" names the resource "a.b".
    if (auto dot = key.rfind('.'); dot != std::string::npos) {
        // "<resource>.<parameter>" applies to an embedded resource, and none is.
        std::string resource = key.substr(0, dot);
        return rest_error(s::bad_request, "PGRST108", "'" + resource + "' is not an embedded resource in this request",
                          {}, "Verify that '" + resource + "' is included in the 'select' query parameter.");
    }
    return read_filter(key, value, q);
}

// Goes from the path to the headers to the query, and the first refusal is the answer, so an
// unknown table outranks a bad filter. Only the table's description is consulted; no SQL runs
// here.
std::variant<parsed_query, api_response> parse_request(const api_request& req, bool is_read) {
    parsed_query q;
    std::string name = req.path.substr(k_prefix.size());
    q.tbl = find_table(name);
    if (!q.tbl)
        return rest_error(s::not_found, "PGRST205",
                          "Could not find the table 'public." + name + "' in the schema cache");
    // Reads name their schema in Accept-Profile and updates in Content-Profile. Without the
    // header, public is taken.
    auto profile = req.header(is_read ? "accept-profile" : "content-profile");
    if (!profile.empty() && profile != "public")
        return rest_error(s::not_acceptable, "PGRST106", "The schema must be one of the following: public");
    if (auto r = read_accept(req, q)) return *r;
    if (auto r = read_prefer(req, is_read, q)) return *r;
    for (const char* header : {"Range", "Range-Unit"})
        if (!req.header(header).empty())
            return refused({"PGRST127", std::string("Feature not implemented: the ") + header + " header",
                            "Rows are paged with the limit and offset query parameters"});
    std::string select = "*";
    for (auto& [key, value] : req.query)
        if (auto r = read_parameter(key, value, is_read, q, select)) return *r;
    // Has to come before parse_select, which would report "posts(id)" as an unknown column instead
    // of an unsupported feature.
    if (auto r = select_refusal(select)) return refused(*r);
    std::string unknown;
    auto names = parse_select(select, q.tbl->names(), unknown);
    if (!names) return unknown_column(*q.tbl, unknown);
    for (auto& n : *names) q.selected.push_back(q.tbl->find(n));
    return q;
}

const char* sql_operator(compare_op op) {
    switch (op) {
    case compare_op::neq:
        return "<>";
    case compare_op::gt:
        return ">";
    case compare_op::gte:
        return ">=";
    case compare_op::lt:
        return "<";
    case compare_op::lte:
        return "<=";
    default:
        return "=";
    }
}

// Whether the filter's condition takes its value as a parameter: a time
// between two whole milliseconds equals no row's, so = and <> need none.
bool binds(const filter& f) { return !f.value.between_ms || (f.op != compare_op::eq && f.op != compare_op::neq); }

// Writes one condition and takes a parameter number only when it writes a "?n". That has to agree
// with binds(): if the two differed for a filter, the values after it would be bound to the wrong
// numbers.
std::string condition(const filter& f, int& next_param) {
    const std::string& col = f.col->name;
    compare_op op = f.op;
    // Say the filter's time is 5.1234 s, held as 5123. Rows hold whole milliseconds, so those from
    // 5124 on are later and those up to 5123 earlier: gte becomes "> 5123" and lt "<= 5123". gt
    // and lte already come out right with 5123.
    if (f.value.between_ms) {
        // int_value is the millisecond before the time: >= it means > that, < it means <= that.
        if (op == compare_op::eq) return "0";
        // Every time that is not null differs from it, and SQL's <> would not match nulls either.
        if (op == compare_op::neq) return col + " IS NOT NULL";
        if (op == compare_op::gte) op = compare_op::gt;
        if (op == compare_op::lt) op = compare_op::lte;
    }
    return col + " " + sql_operator(op) + " ?" + std::to_string(next_param++);
}

// SELECT text from the fixed column and table names above; every value is a
// bound parameter.
std::string where_clause(const parsed_query& q, int& next_param) {
    // Always the first condition, joined to the rest by AND, so reads and updates stay within the
    // caller's own rows whatever the filters say. next_param is set to 2 here, whatever was passed
    // in.
    std::string sql = " WHERE user_id = ?1";
    next_param = 2;
    for (auto& f : q.filters) sql += " AND " + condition(f, next_param);
    return sql;
}

// Binds the caller and the filters' values from parameter 1 on; answers
// the next parameter's number.
int bind_where(db::statement& st, const parsed_query& q, const std::string& user_id) {
    st.bind(1, user_id);
    // Starts where where_clause starts and walks the filters in the same order, skipping those
    // that wrote no parameter.
    int i = 2;
    for (auto& f : q.filters)
        if (binds(f)) bind(st, i++, f.value);
    return i;
}

// Rows that tie on every term keep the order they were made in, going the
// way of the last term.
std::string order_clause(const parsed_query& q) {
    std::string sql = " ORDER BY ";
    for (auto& t : q.order)
        sql += t.col->name + (t.descending ? " DESC" : " ASC") + (t.nulls_first ? " NULLS FIRST, " : " NULLS LAST, ");
    // seq closes the list: order=a.desc gives "a DESC NULLS FIRST, seq DESC", and no order at all
    // gives "seq ASC".
    return sql + (!q.order.empty() && q.order.back().descending ? "seq DESC" : "seq ASC");
}

ojson read_rows(context& ctx, const parsed_query& q, const caller_info& who) {
    ojson rows = ojson::array();
    // Anonymous callers have no user id to match, so no query is run.
    if (who.anon) return rows;
    std::string sql = "SELECT ";
    // Names come from the table's description, not from the request's own text, which is what lets
    // them be joined into the SQL.
    for (std::size_t i = 0; i < q.selected.size(); ++i) sql += (i ? ", " : "") + q.selected[i]->name;
    int n = 0;
    sql += " FROM " + q.tbl->name + where_clause(q, n) + order_clause(q);
    // where_clause has left n at the next free number. With one filter that binds, ?1 is the user,
    // ?2 the filter, ?3 the limit and ?4 the offset.
    if (q.limit) sql += " LIMIT " + std::string("?") + std::to_string(n++);
    // With no limit asked for, LIMIT -1 stands in front of OFFSET, as SQLite wants a LIMIT there
    // and takes a negative one as none.
    if (q.offset) sql += (q.limit ? " OFFSET ?" : " LIMIT -1 OFFSET ?") + std::to_string(n++);
    auto st = ctx.db.prepare(sql);
    int i = bind_where(st, q, who.user_id);
    if (q.limit) st.bind(i++, *q.limit);
    if (q.offset) st.bind(i++, *q.offset);
    while (st.step()) {
        ojson row = ojson::object();
        for (std::size_t c = 0; c < q.selected.size(); ++c) row[q.selected[c]->name] = cell(st, int(c), *q.selected[c]);
        rows.push_back(std::move(row));
    }
    return rows;
}

api_response answer_rows(const parsed_query& q, ojson rows, s ok_status) {
    if (q.object) {
        if (rows.size() != 1)
            return rest_error(s::not_acceptable, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                              "The result contains " + std::to_string(rows.size()) + " rows");
        return json_response(ok_status, rows[0]);
    }
    auto r = json_response(ok_status, rows);
    r.set("Content-Range", rows.empty() ? "*/*" : "0-" + std::to_string(rows.size() - 1) + "/*");
    return r;
}

api_response handle_get(const api_request& req, context& ctx) {
    auto who = caller(req, ctx);
    if (auto* r = std::get_if<api_response>(&who)) return *r;
    auto q = parse_request(req, true);
    if (auto* r = std::get_if<api_response>(&q)) return *r;
    auto& query = std::get<parsed_query>(q);
    return answer_rows(query, read_rows(ctx, query, std::get<caller_info>(who)), s::ok);
}

api_response handle_patch(const api_request& req, context& ctx) {
    auto who_or = caller(req, ctx);
    if (auto* r = std::get_if<api_response>(&who_or)) return *r;
    const auto& who = std::get<caller_info>(who_or);
    auto q_or = parse_request(req, false);
    if (auto* r = std::get_if<api_response>(&q_or)) return *r;
    auto& q = std::get<parsed_query>(q_or);
    if (!http_util::is_json_media_type(req.header(bhttp::field::content_type)))
        return rest_error(s::unsupported_media_type, "PGRST107",
                          "The request's Content-Type is not acceptable: " + req.header(bhttp::field::content_type));
    auto body = parse_json(req.body);
    // {} is refused along with broken JSON, as it would leave SET with no column.
    if (body.is_discarded() || !body.is_object() || body.empty())
        return rest_error(s::bad_request, "PGRST102", "Empty or invalid json");
    std::vector<std::pair<const column*, bound_value>> sets;
    for (auto& [key, value] : body.items()) {
        const column* c = q.tbl->find(key);
        if (!c)
            return rest_error(s::bad_request, "PGRST204",
                              "Could not find the '" + key + "' column of '" + q.tbl->name + "' in the schema cache");
        if (!c->updatable) return rest_error(s::forbidden, "42501", "permission denied for table " + q.tbl->name);
        bound_value b;
        if (value.is_null()) {
            b.type = bound_value::null;
        } else if (value.is_string()) {
            // last_seen is a time: keep it in one normalised form.
            std::int64_t ms = 0;
            if (!parse_iso8601(value.get<std::string>(), ms))
                return rest_error(s::bad_request, "22007",
                                  "invalid input syntax for type timestamp with time zone: \"" +
                                      value.get<std::string>() + "\"");
            b.text_value = iso8601_ms(ms);
        } else {
            return rest_error(s::bad_request, "22P02", "invalid input syntax for column " + key);
        }
        sets.emplace_back(c, b);
    }
    // Without a filter the update would change every row of the caller. Tested after the body, so
    // a bad body is reported first.
    if (q.filters.empty()) return rest_error(s::bad_request, "21000", "UPDATE requires a WHERE clause");
    // Anonymous callers pass the same checks and then change nothing; in object form the empty
    // list becomes the PGRST116 refusal.
    if (who.anon) return answer_rows(q, ojson::array(), s::no_content);
    db::transaction tx(ctx.db);
    std::string sql = "UPDATE " + q.tbl->name + " SET ";
    int n = 0;
    // WHERE is built ahead of SET, though it stands after it in the SQL, because its parameters
    // take the lowest numbers. With one filter on id the text reads SET last_seen = ?3 WHERE
    // user_id = ?1 AND id = ?2, and first_set is 3. The numbers, not the position in the text, tie
    // values to places.
    std::string where = where_clause(q, n);
    int first_set = n;
    for (std::size_t i = 0; i < sets.size(); ++i)
        sql += (i ? ", " : "") + sets[i].first->name + " = ?" + std::to_string(n++);
    sql += where;
    auto st = ctx.db.prepare(sql);
    bind_where(st, q, who.user_id);
    for (std::size_t k = 0; k < sets.size(); ++k) bind(st, first_set + int(k), sets[k].second);
    st.run();
    tx.commit();
    if (!q.representation) return empty_response(s::no_content);
    // A second SELECT, run after the commit with the same filters, now judged on the updated
    // values.
    return answer_rows(q, read_rows(ctx, q, who), s::ok);
}

// Answers the methods that are routed but not carried out. A caller who fails the key or token
// check gets that error, an unknown table a 404, and a known one a 403.
api_response handle_refused(const api_request& req, context& ctx) {
    auto who = caller(req, ctx);
    if (auto* r = std::get_if<api_response>(&who)) return *r;
    std::string name = req.path.substr(k_prefix.size());
    if (!find_table(name))
        return rest_error(s::not_found, "PGRST205",
                          "Could not find the table 'public." + name + "' in the schema cache");
    return rest_error(s::forbidden, "42501", "permission denied for table " + name);
}

} // namespace

void add_routes(router& r) {
    std::string p(k_prefix);
    // Reads and updates have handlers of their own; POST, DELETE and PUT get a PostgreSQL-style
    // denial instead of a missing route.
    r.add_prefix(bhttp::verb::get, p, handle_get);
    r.add_prefix(bhttp::verb::patch, p, handle_patch);
    r.add_prefix(bhttp::verb::post, p, handle_refused);
    r.add_prefix(bhttp::verb::delete_, p, handle_refused);
    r.add_prefix(bhttp::verb::put, p, handle_refused);
}

} // namespace zorvu::rest
