/*
 * Sorts paths by how they begin, so "/auth/v1x" counts as auth too; the rest are web.
 */
#include "http/surface.hpp"

namespace zorvu {

surface surface_of(std::string_view path) {
    if (path.rfind("/auth/v1", 0) == 0) return surface::auth;
    if (path.rfind("/rest/v1", 0) == 0) return surface::tables;
    if (path.rfind(k_object_store_prefix, 0) == 0) return surface::object_store;
    return surface::web;
}

} // namespace zorvu
