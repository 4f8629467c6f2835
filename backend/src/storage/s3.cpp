#include "storage/upload.hpp"

#include "crypto/encoding.hpp"
#include "crypto/sigv4.hpp"
#include "http/errors.hpp"

#include <cctype>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

namespace zorvu::storage {
namespace {

constexpr std::uint64_t max_object = 64ull * 1024 * 1024;

bool bucket_exists(const std::string& b) { return b == "transfers" || b == "transfer-blobs"; }

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Signature check shared by every object operation; nullopt when it passes.
std::optional<api_response> verify(const api_request& req, const context& ctx, std::string* payload_hash = nullptr) {
  crypto::sigv4_request sreq;
  sreq.method = std::string(bhttp::to_string(req.method));
  sreq.raw_path = req.path;
  sreq.raw_query = std::string(http_util::query_of(req.target));
  for (auto& f : req.headers) sreq.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
  crypto::sigv4_credentials cred{ctx.keys.bucket_access_key, ctx.keys.bucket_secret_key, ctx.cfg.region, "s3"};
  auto r = crypto::verify_sigv4(sreq, cred, ctx.clock.now_s());
  using e = crypto::sigv4_error;
  switch (r.error) {
    case e::none:
      if (payload_hash) *payload_hash = r.payload_hash;
      return std::nullopt;
    case e::missing_authorization: return s3_error(bhttp::status::forbidden, "AccessDenied", r.message);
    case e::bad_date: return s3_error(bhttp::status::forbidden, "AccessDenied", r.message);
    case e::malformed_authorization: return s3_error(bhttp::status::bad_request, "AuthorizationHeaderMalformed", r.message);
    case e::unknown_access_key: return s3_error(bhttp::status::forbidden, "InvalidAccessKeyId", r.message);
    case e::time_skewed: return s3_error(bhttp::status::forbidden, "RequestTimeTooSkewed", r.message);
    case e::bad_payload_hash: return s3_error(bhttp::status::bad_request, "InvalidArgument", r.message);
    case e::signature_mismatch: return s3_error(bhttp::status::forbidden, "SignatureDoesNotMatch", r.message);
  }
  return s3_error(bhttp::status::forbidden, "AccessDenied", "Access Denied");
}

std::optional<api_response> check_address(const api_request& req, object_address& out) {
  auto a = parse_object_path(req.path);
  if (!a) return s3_error(bhttp::status::bad_request, "InvalidRequest", "Expected a path /storage/v1/s3/<bucket>/<key>.");
  if (!bucket_exists(a->bucket)) return s3_error(bhttp::status::not_found, "NoSuchBucket", "The specified bucket does not exist", a->bucket);
  if (a->key.empty() || a->key.size() > 1024) return s3_error(bhttp::status::bad_request, "KeyTooLongError", "Object keys are 1 to 1024 bytes.");
  out = std::move(*a);
  return std::nullopt;
}

std::string http_date(std::int64_t epoch_ms) {
  std::time_t t = std::time_t(epoch_ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

api_response handle_put(const api_request& req, context& ctx) {
  object_address addr;
  if (auto refusal = check_address(req, addr)) return *refusal;
  std::string payload_hash;
  if (auto refusal = verify(req, ctx, &payload_hash)) return *refusal;
  if (req.body_file.empty()) return s3_error(bhttp::status::bad_request, "IncompleteBody", "The request body is missing.");
  if (payload_hash != "UNSIGNED-PAYLOAD" && payload_hash != req.body_sha256_hex)
    return s3_error(bhttp::status::bad_request, "XAmzContentSHA256Mismatch",
                    "The provided 'x-amz-content-sha256' header does not match what was computed.");
  std::string content_type = req.header(bhttp::field::content_type);
  if (content_type.empty()) content_type = "application/octet-stream";
  std::string etag = "\"" + req.body_md5_hex + "\"";
  try {
    store_object(ctx, addr, {req.body_file, req.body_size, content_type, etag});
  } catch (const std::exception&) {
    return s3_error(bhttp::status::internal_server_error, "InternalError", "The object could not be stored.");
  }
  auto r = empty_response(bhttp::status::ok);
  r.set("ETag", etag);
  return r;
}

api_response handle_get(const api_request& req, context& ctx) {
  object_address addr;
  if (auto refusal = check_address(req, addr)) return *refusal;
  if (auto refusal = verify(req, ctx)) return *refusal;
  auto st = ctx.db.prepare("SELECT size, content_type, etag, created_at, file_name FROM objects WHERE bucket=?1 AND object_key=?2");
  st.bind(1, addr.bucket).bind(2, addr.key);
  if (!st.step()) return s3_error(bhttp::status::not_found, "NoSuchKey", "The specified key does not exist.");
  api_response r;
  r.status = bhttp::status::ok;
  r.file = ctx.objects_dir / st.text(4);
  r.file_size = std::uint64_t(st.integer(0));
  r.content_type = st.text(1);
  r.set("ETag", st.text(2));
  r.set("Last-Modified", http_date(st.integer(3)));
  return r;
}

api_response handle_delete(const api_request& req, context& ctx) {
  object_address addr;
  if (auto refusal = check_address(req, addr)) return *refusal;
  if (auto refusal = verify(req, ctx)) return *refusal;
  // The row goes first: a stop in between leaves a file no row names.
  auto st = ctx.db.prepare("SELECT file_name FROM objects WHERE bucket=?1 AND object_key=?2");
  st.bind(1, addr.bucket).bind(2, addr.key);
  if (!st.step()) return empty_response(bhttp::status::no_content);
  auto file = ctx.objects_dir / st.text(0);
  ctx.db.prepare("DELETE FROM objects WHERE bucket=?1 AND object_key=?2").bind(1, addr.bucket).bind(2, addr.key).run();
  std::error_code ec;
  std::filesystem::remove(file, ec);
  return empty_response(bhttp::status::no_content);
}

}  // namespace

std::optional<object_address> parse_object_path(std::string_view raw) {
  if (raw.rfind(s3_prefix, 0) != 0) return std::nullopt;
  raw.remove_prefix(s3_prefix.size());
  auto slash = raw.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  auto bucket = http_util::percent_decode(raw.substr(0, slash), false);
  auto key = http_util::percent_decode(raw.substr(slash + 1), true);
  if (!bucket || !key) return std::nullopt;
  return object_address{*bucket, *key};
}

std::filesystem::path new_object_file(const std::filesystem::path& dir, const object_address& a) {
  return dir / crypto::sha256_hex(a.bucket + std::string(1, '\0') + a.key + std::string(1, '\0') + crypto::random_hex(16));
}

void store_object(context& ctx, const object_address& a, const stored_body& body) {
  auto target = new_object_file(ctx.objects_dir, a);
  std::filesystem::rename(body.file, target);
  std::optional<std::string> replaced;
  try {
    db::transaction tx(ctx.db);
    auto old = ctx.db.prepare("SELECT file_name FROM objects WHERE bucket=?1 AND object_key=?2");
    old.bind(1, a.bucket).bind(2, a.key);
    if (old.step()) replaced = old.text(0);
    ctx.db.prepare(
            "INSERT INTO objects(bucket, object_key, file_name, size, content_type, etag, created_at) VALUES(?1,?2,?3,?4,?5,?6,?7) "
            "ON CONFLICT(bucket, object_key) DO UPDATE SET file_name=excluded.file_name, size=excluded.size, "
            "content_type=excluded.content_type, etag=excluded.etag, created_at=excluded.created_at")
        .bind(1, a.bucket)
        .bind(2, a.key)
        .bind(3, target.filename().string())
        .bind(4, std::int64_t(body.size))
        .bind(5, body.content_type)
        .bind(6, body.etag)
        .bind(7, ctx.clock.now_ms())
        .run();
    tx.commit();
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(target, ec);
    throw;
  }
  std::error_code ec;
  if (replaced && *replaced != target.filename().string()) std::filesystem::remove(ctx.objects_dir / *replaced, ec);
}

void sweep_objects(context& ctx) {
  std::set<std::string> named;
  std::vector<std::pair<std::string, std::string>> missing;
  auto st = ctx.db.prepare("SELECT bucket, object_key, file_name FROM objects");
  while (st.step()) {
    auto name = st.text(2);
    std::error_code ec;
    if (std::filesystem::is_regular_file(ctx.objects_dir / name, ec)) named.insert(name);
    else missing.emplace_back(st.text(0), st.text(1));
  }
  for (auto& [bucket, key] : missing)
    ctx.db.prepare("DELETE FROM objects WHERE bucket=?1 AND object_key=?2").bind(1, bucket).bind(2, key).run();
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(ctx.objects_dir, ec))
    if (e.is_regular_file(ec) && !named.count(e.path().filename().string())) std::filesystem::remove(e.path(), ec);
}

bool is_object_upload(const api_request& req) {
  return req.method == bhttp::verb::put && req.path.rfind(s3_prefix, 0) == 0;
}

api_response precheck_upload(const api_request& req, context& ctx) {
  object_address addr;
  if (auto refusal = check_address(req, addr)) return *refusal;
  if (auto refusal = verify(req, ctx)) return *refusal;
  auto it = req.headers.find(bhttp::field::content_length);
  if (it != req.headers.end()) {
    std::uint64_t n = 0;
    try {
      n = std::stoull(std::string(it->value()));
    } catch (...) {
      return s3_error(bhttp::status::bad_request, "InvalidArgument", "Content-Length is not a number.");
    }
    if (n > max_object)
      return s3_error(bhttp::status::payload_too_large, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size of 64 MiB.");
  }
  return empty_response(bhttp::status::continue_);
}

void add_routes(router& r) {
  std::string p(s3_prefix);
  r.add_prefix(bhttp::verb::put, p, handle_put);
  r.add_prefix(bhttp::verb::get, p, handle_get);
  r.add_prefix(bhttp::verb::delete_, p, handle_delete);
}

}  // namespace zorvu::storage
