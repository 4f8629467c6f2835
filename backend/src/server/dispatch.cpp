/*
 * Takes a request through preflight, the control gate and the route lookup to its handler, and
 * turns a miss or a standard exception into an error response. The order matters: OPTIONS is
 * answered before any lookup, and the gate comes before matching, so a barred control path gets a
 * 404 whether or not its route exists.
 */
#include "server/dispatch.hpp"

#include "http/cors.hpp"
#include "http/errors.hpp"
#include "http/surface.hpp"

#include <iostream>

namespace zorvu {

bool is_loopback(const std::string& a) {
    return a.rfind("127.", 0) == 0 || a == "::1" || a.rfind("::ffff:127.", 0) == 0;
}

api_response dispatch(const router& routes, const api_request& req, context& ctx) {
    if (req.method == bhttp::verb::options) return cors::preflight(req, ctx.cfg.allowed_origins);
    if (req.path.rfind("/__control/", 0) == 0 && (!ctx.cfg.control || !is_loopback(req.peer)))
        return web_error(bhttp::status::not_found, "not_found", "No such route.");
    auto m = routes.match(req.method, req.path);
    // HEAD borrows the GET route when it has none; req.method stays HEAD, which the session checks
    // when it builds the message.
    if (!m.fn && req.method == bhttp::verb::head) m = routes.match(bhttp::verb::get, req.path);
    if (!m.fn) {
        if (m.path_known)
            return surface_error(req.path, bhttp::status::method_not_allowed, "method_not_allowed",
                                 "Method not allowed on this route.");
        if (surface_of(req.path) == surface::object_store)
            return s3_error(bhttp::status::not_found, "NoSuchBucket", "The specified bucket does not exist");
        return surface_error(req.path, bhttp::status::not_found, "not_found", "No such route.");
    }
    try {
        return (*m.fn)(req, ctx);
    } catch (const std::exception& e) {
        // The message may come from SQLite or the JSON library; it never holds
        // request values, so it is safe for the server's own log.
        std::cerr << "[backend] handler failed on " << bhttp::to_string(req.method) << " " << req.path << ": "
                  << e.what() << std::endl;
        return surface_error(req.path, bhttp::status::internal_server_error, "internal_error",
                             "The server failed to answer.");
    }
}

} // namespace zorvu
