/*
 * Keeps routes in the order they were added and finds the first that fits both path and method.
 */
#include "http/router.hpp"

namespace zorvu {

void router::add(bhttp::verb method, std::string path, handler fn) {
    m_routes.push_back({method, std::move(path), false, std::move(fn)});
}

void router::add_prefix(bhttp::verb method, std::string prefix, handler fn) {
    m_routes.push_back({method, std::move(prefix), true, std::move(fn)});
}

router::match_result router::match(bhttp::verb method, std::string_view path) const {
    match_result out;
    for (auto& r : m_routes) {
        bool path_ok = r.prefix ? path.rfind(r.pattern, 0) == 0 : path == r.pattern;
        if (!path_ok) continue;
        // The search goes on, as a later route may have this path with the right method.
        out.path_known = true;
        if (r.method == method) {
            // Points into m_routes, so adding a route afterwards may leave it dangling.
            out.fn = &r.fn;
            return out;
        }
    }
    return out;
}

} // namespace zorvu
