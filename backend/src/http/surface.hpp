#pragma once

#include <string_view>

namespace zorvu {

// Where the object store's paths begin: "/storage/v1/s3" is the store
// itself, as "/storage/v1/s3/" is.
inline constexpr std::string_view k_object_store_prefix = "/storage/v1/s3";

// The shape a path's errors take: each surface's clients read their own.
// The realtime socket's refusals and the control API answer in the web
// service's shape.
enum class surface { web, auth, tables, object_store };

surface surface_of(std::string_view path);

} // namespace zorvu
