#include "rest/routes.hpp"

#include "auth/identity.hpp"
#include "core/json_util.hpp"
#include "crypto/encoding.hpp"
#include "http/errors.hpp"
#include "http/media_type.hpp"
#include "rest/filter.hpp"
#include "rest/tables.hpp"

#include <charconv>
#include <variant>

namespace zorvu::rest {
namespace {

using s = bhttp::status;
constexpr std::string_view prefix = "/rest/v1/";

struct bound_value {
  enum { text, integer, null } type = text;
  std::string text_value;
  std::int64_t int_value = 0;
};

const char* kind_name(column_kind k) {
  switch (k) {
    case column_kind::uuid: return "uuid";
    case column_kind::integer: return "bigint";
    case column_kind::boolean: return "boolean";
    case column_kind::time_ms: return "timestamp with time zone";
    default: return "text";
  }
}

// A filter or body value in the column's own type, or a PostgreSQL-style error.
std::variant<bound_value, api_response> typed_value(const column& c, const std::string& v) {
  auto bad = [&] {
    return rest_error(s::bad_request, "22P02", std::string("invalid input syntax for type ") + kind_name(c.kind) + ": \"" + v + "\"");
  };
  bound_value b;
  switch (c.kind) {
    case column_kind::text: b.text_value = v; return b;
    case column_kind::uuid:
      if (!crypto::is_uuid(v)) return bad();
      b.text_value = v;
      for (auto& ch : b.text_value) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      return b;
    case column_kind::integer: {
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), b.int_value);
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
  if (st.is_null(i)) return nullptr;
  switch (c.kind) {
    case column_kind::integer: return st.integer(i);
    case column_kind::boolean: return st.integer(i) != 0;
    case column_kind::time_ms: return iso8601_ms(st.integer(i));
    default: return st.text(i);
  }
}

struct parsed_query {
  const table* tbl = nullptr;
  std::vector<const column*> selected;
  std::vector<std::pair<const column*, bound_value>> filters;
  std::optional<std::int64_t> limit, offset;
};

// Caller and table; anonymous callers see no rows.
struct caller_info {
  bool anon = true;
  std::string user_id;
};

std::variant<caller_info, api_response> caller(const api_request& req, const context& ctx) {
  bool missing = false;
  if (!auth::api_key_ok(req, ctx, missing)) return api_key_error(missing);
  auto token = auth::bearer_token(req).value_or(ctx.cfg.anon_key);
  auto check = auth::check_access_token(token, ctx);
  switch (check.status) {
    case auth::token_status::ok: return caller_info{false, check.who.user_id};
    case auth::token_status::anon: return caller_info{};
    case auth::token_status::expired: return rest_error(s::unauthorized, "PGRST303", "JWT expired");
    case auth::token_status::ended: return rest_error(s::unauthorized, "PGRST301", "JWT session has ended");
    default: return rest_error(s::unauthorized, "PGRST301", "JWSError JWSInvalidSignature");
  }
}

std::variant<parsed_query, api_response> parse_request(const api_request& req, bool is_read) {
  parsed_query q;
  std::string name = req.path.substr(prefix.size());
  q.tbl = find_table(name);
  if (!q.tbl)
    return rest_error(s::not_found, "PGRST205", "Could not find the table 'public." + name + "' in the schema cache");
  auto profile = req.header(is_read ? "accept-profile" : "content-profile");
  if (!profile.empty() && profile != "public")
    return rest_error(s::not_acceptable, "PGRST106", "The schema must be one of the following: public");
  std::string select = "*";
  for (auto& [key, value] : req.query) {
    if (key == "select") {
      select = value;
    } else if (key == "limit" || key == "offset") {
      std::int64_t n = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || ptr != value.data() + value.size() || n < 0)
        return rest_error(s::bad_request, "PGRST100", "\"failed to parse " + key + " (" + value + ")\"");
      (key == "limit" ? q.limit : q.offset) = n;
    } else {
      const column* c = q.tbl->find(key);
      if (!c) return rest_error(s::bad_request, "42703", "column " + q.tbl->name + "." + key + " does not exist");
      std::string error;
      auto operand = parse_eq_operand(value, error);
      if (!operand) return rest_error(s::bad_request, "PGRST100", error);
      auto typed = typed_value(*c, *operand);
      if (auto* r = std::get_if<api_response>(&typed)) return *r;
      q.filters.emplace_back(c, std::get<bound_value>(typed));
    }
  }
  std::string unknown;
  auto names = parse_select(select, q.tbl->names(), unknown);
  if (!names) return rest_error(s::bad_request, "42703", "column " + q.tbl->name + "." + unknown + " does not exist");
  for (auto& n : *names) q.selected.push_back(q.tbl->find(n));
  return q;
}

// SELECT text from the fixed column and table names above; every value is a
// bound parameter.
std::string where_clause(const parsed_query& q, int& next_param) {
  std::string sql = " WHERE user_id = ?1";
  next_param = 2;
  for (auto& [c, v] : q.filters) sql += " AND " + c->name + " = ?" + std::to_string(next_param++);
  return sql;
}

ojson read_rows(context& ctx, const parsed_query& q, const caller_info& who) {
  ojson rows = ojson::array();
  if (who.anon) return rows;
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < q.selected.size(); ++i) sql += (i ? ", " : "") + q.selected[i]->name;
  int n = 0;
  sql += " FROM " + q.tbl->name + where_clause(q, n) + " ORDER BY seq";
  if (q.limit) sql += " LIMIT " + std::string("?") + std::to_string(n++);
  if (q.offset) sql += (q.limit ? " OFFSET ?" : " LIMIT -1 OFFSET ?") + std::to_string(n++);
  auto st = ctx.db.prepare(sql);
  st.bind(1, who.user_id);
  int i = 2;
  for (auto& [c, v] : q.filters) bind(st, i++, v);
  if (q.limit) st.bind(i++, *q.limit);
  if (q.offset) st.bind(i++, *q.offset);
  while (st.step()) {
    ojson row = ojson::object();
    for (std::size_t c = 0; c < q.selected.size(); ++c) row[q.selected[c]->name] = cell(st, int(c), *q.selected[c]);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool wants_object(const api_request& req) {
  return req.header(bhttp::field::accept).find("application/vnd.pgrst.object+json") != std::string::npos;
}

api_response answer_rows(const api_request& req, ojson rows, s ok_status) {
  if (wants_object(req)) {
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
  return answer_rows(req, read_rows(ctx, std::get<parsed_query>(q), std::get<caller_info>(who)), s::ok);
}

api_response handle_patch(const api_request& req, context& ctx) {
  auto who_or = caller(req, ctx);
  if (auto* r = std::get_if<api_response>(&who_or)) return *r;
  const auto& who = std::get<caller_info>(who_or);
  auto q_or = parse_request(req, false);
  if (auto* r = std::get_if<api_response>(&q_or)) return *r;
  auto& q = std::get<parsed_query>(q_or);
  if (!http_util::is_json_media_type(req.header(bhttp::field::content_type)))
    return rest_error(s::unsupported_media_type, "PGRST107", "The request's Content-Type is not acceptable: " + req.header(bhttp::field::content_type));
  auto body = parse_json(req.body);
  if (body.is_discarded() || !body.is_object() || body.empty())
    return rest_error(s::bad_request, "PGRST102", "Empty or invalid json");
  std::vector<std::pair<const column*, bound_value>> sets;
  for (auto& [key, value] : body.items()) {
    const column* c = q.tbl->find(key);
    if (!c) return rest_error(s::bad_request, "PGRST204", "Could not find the '" + key + "' column of '" + q.tbl->name + "' in the schema cache");
    if (!c->updatable) return rest_error(s::forbidden, "42501", "permission denied for table " + q.tbl->name);
    bound_value b;
    if (value.is_null()) {
      b.type = bound_value::null;
    } else if (value.is_string()) {
      // last_seen is a time: keep it in one normalised form.
      std::int64_t ms = 0;
      if (!parse_iso8601(value.get<std::string>(), ms))
        return rest_error(s::bad_request, "22007", "invalid input syntax for type timestamp with time zone: \"" + value.get<std::string>() + "\"");
      b.text_value = iso8601_ms(ms);
    } else {
      return rest_error(s::bad_request, "22P02", "invalid input syntax for column " + key);
    }
    sets.emplace_back(c, b);
  }
  if (q.filters.empty()) return rest_error(s::bad_request, "21000", "UPDATE requires a WHERE clause");
  if (who.anon) return answer_rows(req, ojson::array(), s::no_content);
  db::transaction tx(ctx.db);
  std::string sql = "UPDATE " + q.tbl->name + " SET ";
  int n = 0;
  std::string where = where_clause(q, n);
  int first_set = n;
  for (std::size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i].first->name + " = ?" + std::to_string(n++);
  sql += where;
  auto st = ctx.db.prepare(sql);
  st.bind(1, who.user_id);
  int i = 2;
  for (auto& [c, v] : q.filters) bind(st, i++, v);
  for (std::size_t k = 0; k < sets.size(); ++k) bind(st, first_set + int(k), sets[k].second);
  st.run();
  tx.commit();
  if (req.header("prefer").find("return=representation") == std::string::npos) return empty_response(s::no_content);
  return answer_rows(req, read_rows(ctx, q, who), s::ok);
}

api_response handle_refused(const api_request& req, context& ctx) {
  auto who = caller(req, ctx);
  if (auto* r = std::get_if<api_response>(&who)) return *r;
  std::string name = req.path.substr(prefix.size());
  if (!find_table(name)) return rest_error(s::not_found, "PGRST205", "Could not find the table 'public." + name + "' in the schema cache");
  return rest_error(s::forbidden, "42501", "permission denied for table " + name);
}

}  // namespace

void add_routes(router& r) {
  std::string p(prefix);
  r.add_prefix(bhttp::verb::get, p, handle_get);
  r.add_prefix(bhttp::verb::patch, p, handle_patch);
  r.add_prefix(bhttp::verb::post, p, handle_refused);
  r.add_prefix(bhttp::verb::delete_, p, handle_refused);
  r.add_prefix(bhttp::verb::put, p, handle_refused);
}

}  // namespace zorvu::rest
