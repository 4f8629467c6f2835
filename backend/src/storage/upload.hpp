#pragma once

#include "core/context.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvu::storage {

// The largest object the store takes.
inline constexpr std::uint64_t k_max_object_size = 64ull * 1024 * 1024;

struct object_address {
    std::string bucket;
    std::string key; // decoded; a name only, never used as a path
};

std::optional<object_address> parse_object_path(std::string_view raw_path);

// What a path under the store's prefix (http/surface.hpp) names: the store itself ("" or "/"), a
// bucket ("/<bucket>" or "/<bucket>/") or an object ("/<bucket>/<key>").
struct s3_target {
    enum class level { service, bucket, object };
    level at = level::service;
    object_address address; // the bucket, and the key of an object
};
std::optional<s3_target> parse_target(std::string_view raw_path);
// A new file for a version of an object's body: a hash of bucket, key and a
// random nonce, so no client text ever reaches the file system and no two
// versions share a file.
std::filesystem::path new_object_file(const std::filesystem::path& objects_dir, const object_address& address);
// A new file for an upload's body while it is received, under "tmp/".
std::filesystem::path new_upload_file(const std::filesystem::path& objects_dir);

struct stored_body {
    std::filesystem::path file; // the received bytes, moved away when stored
    std::uint64_t size = 0;
    std::string content_type;
    std::string etag;
    std::string metadata; // storage/metadata.hpp
};
// Makes a received body the object's current version. The body is moved
// under its own new name before the index row names it, and the version it
// replaces is removed only after the row is committed: a stop at any point
// leaves the old or the new version whole, and at most a file that no row
// names, which sweep_objects removes on the next start.
void store_object(context& ctx, const object_address& address, const stored_body& body);
// Finishes what a stop cut short: removes the bodies that no index row
// names and the rows whose body is missing.
void sweep_objects(context& ctx);

bool is_object_upload(const api_request& req);
// Runs before an upload's body is read: bucket, key, signature, what the
// store does not carry out, the declared size (411 MissingContentLength
// without one), checksums and metadata, and If-None-Match. Answers status
// 100 (continue_) to go on reading, else the refusal.
api_response precheck_upload(const api_request& req, context& ctx);
// 413 EntityTooLarge, for an upload over k_max_object_size.
api_response entity_too_large();
void add_routes(router& r);

} // namespace zorvu::storage
