#pragma once

#include "core/context.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace zorvu::storage {

inline constexpr std::string_view s3_prefix = "/storage/v1/s3/";

struct object_address {
  std::string bucket;
  std::string key;  // decoded; a name only, never used as a path
};

std::optional<object_address> parse_object_path(std::string_view raw_path);
// Where an object's body lives: a hash of bucket and key, so no client text
// ever reaches the file system.
std::filesystem::path object_file(const std::filesystem::path& objects_dir, const object_address& address);

bool is_object_upload(const api_request& req);
// Runs before an upload's body is read: signature, bucket, key and declared
// size. Answers status 100 (continue_) to go on reading, else the refusal.
api_response precheck_upload(const api_request& req, context& ctx);
void add_routes(router& r);

}  // namespace zorvu::storage
