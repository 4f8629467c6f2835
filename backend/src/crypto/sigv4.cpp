#include "crypto/sigv4.hpp"

#include "crypto/encoding.hpp"
#include "http/url.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>

namespace zorvu::crypto {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string collapse_spaces(std::string_view v) {
  std::string out;
  bool in_space = false;
  for (char c : trim(v)) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out += c;
      in_space = false;
    }
  }
  return out;
}

bool parse_amz_date(const std::string& s, std::int64_t& epoch) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return false;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  std::tm tm{};
  tm.tm_year = std::stoi(s.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(s.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(s.substr(6, 2));
  tm.tm_hour = std::stoi(s.substr(9, 2));
  tm.tm_min = std::stoi(s.substr(11, 2));
  tm.tm_sec = std::stoi(s.substr(13, 2));
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return false;
  epoch = std::int64_t(timegm(&tm));
  return true;
}

sigv4_result fail(sigv4_error e, std::string message) { return {e, std::move(message), {}, {}}; }

constexpr std::string_view streaming_payloads[] = {
    "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
    "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
    "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
    "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD",
    "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER",
};

}  // namespace

bool sigv4_streaming_payload(std::string_view payload_hash) {
  return std::find(std::begin(streaming_payloads), std::end(streaming_payloads), payload_hash) != std::end(streaming_payloads);
}

std::string sigv4_uri_encode(std::string_view text, bool keep_slash) {
  return http_util::percent_encode(text, keep_slash ? "/" : "");
}

std::string sigv4_canonical_uri(std::string_view raw_path) {
  // S3 signs the object key encoded once: decode what arrived, then encode
  // every byte but the unreserved ones and "/". A path whose escapes do not
  // decode is encoded as it stands, as the signing client does.
  std::string spaced(raw_path);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  auto decoded = http_util::percent_decode(spaced, false);
  return sigv4_uri_encode(decoded ? *decoded : std::string(raw_path), true);
}

std::string sigv4_canonical_query(std::string_view raw_query) {
  auto parsed = http_util::parse_query(raw_query);
  if (!parsed) return std::string();
  // Every parameter is signed, a repeated key with each of its values:
  // sorted by the encoded key, then by the encoded value.
  std::vector<std::pair<std::string, std::string>> pairs;
  // An empty-named parameter ("=v") is signed like any other, as "=v".
  for (auto& [k, v] : *parsed) pairs.emplace_back(sigv4_uri_encode(k, false), sigv4_uri_encode(v, false));
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string sigv4_signature(std::string_view secret, std::string_view amz_date, std::string_view region,
                            std::string_view service, std::string_view canonical_request) {
  std::string date(amz_date.substr(0, 8));
  std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" + sha256_hex(canonical_request);
  auto k_date = hmac_sha256("AWS4" + std::string(secret), date);
  auto k_region = hmac_sha256(k_date, region);
  auto k_service = hmac_sha256(k_region, service);
  auto k_signing = hmac_sha256(k_service, "aws4_request");
  return to_hex(hmac_sha256(k_signing, to_sign));
}

sigv4_result verify_sigv4(const sigv4_request& req, const sigv4_credentials& cred, std::int64_t now_s) {
  std::multimap<std::string, std::string> headers;
  for (auto& [k, v] : req.headers) headers.emplace(k, v);
  auto header = [&](const std::string& name) -> std::optional<std::string> {
    auto [b, e] = headers.equal_range(name);
    if (b == e) return std::nullopt;
    std::string joined;
    for (auto it = b; it != e; ++it) {
      if (!joined.empty()) joined += ", ";
      joined += trim(it->second);
    }
    return joined;
  };

  auto auth = header("authorization");
  if (!auth || auth->empty()) return fail(sigv4_error::missing_authorization, "Access Denied");
  const std::string prefix = "AWS4-HMAC-SHA256 ";
  if (auth->rfind(prefix, 0) != 0)
    return fail(sigv4_error::malformed_authorization, "The authorization header is malformed; the algorithm must be AWS4-HMAC-SHA256.");
  std::map<std::string, std::string> parts;
  std::string_view rest = std::string_view(*auth).substr(prefix.size());
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string::npos) return fail(sigv4_error::malformed_authorization, "The authorization header is malformed.");
    parts[item.substr(0, eq)] = item.substr(eq + 1);
  }
  if (!parts.count("Credential") || !parts.count("SignedHeaders") || !parts.count("Signature"))
    return fail(sigv4_error::malformed_authorization, "The authorization header is malformed; a component is missing.");

  std::vector<std::string> scope;
  {
    std::string_view c = parts["Credential"];
    while (true) {
      auto slash = c.find('/');
      scope.emplace_back(c.substr(0, slash));
      if (slash == std::string_view::npos) break;
      c = c.substr(slash + 1);
    }
  }
  if (scope.size() != 5 || scope[4] != "aws4_request")
    return fail(sigv4_error::malformed_authorization, "The authorization header is malformed; the Credential is mal-formed.");
  if (!constant_time_equal(scope[0], cred.access_key_id))
    return fail(sigv4_error::unknown_access_key, "The AWS Access Key Id you provided does not exist in our records.");
  if (scope[3] != cred.service)
    return fail(sigv4_error::malformed_authorization, "The authorization header is malformed; incorrect service.");
  if (scope[2] != cred.region)
    return fail(sigv4_error::wrong_region,
                "The authorization header is malformed; the region '" + scope[2] + "' is wrong; expecting '" + cred.region + "'");

  auto amz_date = header("x-amz-date");
  std::int64_t signed_at = 0;
  if (!amz_date || !parse_amz_date(*amz_date, signed_at))
    return fail(sigv4_error::bad_date, "AWS authentication requires a valid X-Amz-Date header.");
  if (amz_date->substr(0, 8) != scope[1])
    return fail(sigv4_error::malformed_authorization, "The authorization header is malformed; the date does not match X-Amz-Date.");
  if (signed_at > now_s + 15 * 60 || signed_at < now_s - 15 * 60)
    return fail(sigv4_error::time_skewed, "The difference between the request time and the current time is too large.");

  auto payload = header("x-amz-content-sha256");
  if (!payload) return fail(sigv4_error::bad_payload_hash, "Missing required header for this request: x-amz-content-sha256.");
  bool hex64 = payload->size() == 64 && std::all_of(payload->begin(), payload->end(), [](char c) {
                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
  if (*payload != "UNSIGNED-PAYLOAD" && !hex64 && !sigv4_streaming_payload(*payload))
    return fail(sigv4_error::bad_payload_hash, "x-amz-content-sha256 must be UNSIGNED-PAYLOAD or a SHA-256 value.");

  std::vector<std::string> signed_names;
  {
    std::string_view s = parts["SignedHeaders"];
    while (true) {
      auto semi = s.find(';');
      signed_names.emplace_back(s.substr(0, semi));
      if (semi == std::string_view::npos) break;
      s = s.substr(semi + 1);
    }
  }
  bool has_host = false, has_date = false;
  for (auto& n : signed_names) {
    if (n.empty() || std::any_of(n.begin(), n.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      return fail(sigv4_error::malformed_authorization, "The authorization header is malformed; bad SignedHeaders.");
    has_host |= n == "host";
    has_date |= n == "x-amz-date";
  }
  if (!has_host || !has_date)
    return fail(sigv4_error::malformed_authorization, "The authorization header is malformed; host and x-amz-date must be signed.");
  // An x-amz-* header can change what the request does (metadata, digests,
  // copies): one the signature does not cover is refused.
  std::vector<std::string> not_signed;
  for (auto& [name, value] : headers) {
    if (name.rfind("x-amz-", 0) != 0 || std::find(signed_names.begin(), signed_names.end(), name) != signed_names.end()) continue;
    if (std::find(not_signed.begin(), not_signed.end(), name) == not_signed.end()) not_signed.push_back(name);
  }
  if (!not_signed.empty()) {
    auto r = fail(sigv4_error::headers_not_signed, "There were headers present in the request which were not signed");
    r.unsigned_headers = std::move(not_signed);
    return r;
  }

  std::string canonical_headers;
  for (auto& n : signed_names) canonical_headers += n + ":" + collapse_spaces(header(n).value_or("")) + "\n";
  std::string canonical = req.method + "\n" + sigv4_canonical_uri(req.raw_path) + "\n" +
                          sigv4_canonical_query(req.raw_query) + "\n" + canonical_headers + "\n" +
                          parts["SignedHeaders"] + "\n" + *payload;
  auto expected = sigv4_signature(cred.secret_access_key, *amz_date, scope[2], scope[3], canonical);
  if (!constant_time_equal(expected, parts["Signature"]))
    return fail(sigv4_error::signature_mismatch,
                "The request signature we calculated does not match the signature you provided. Check your key and signing method.");
  return {sigv4_error::none, {}, *payload, {}};
}

}  // namespace zorvu::crypto
