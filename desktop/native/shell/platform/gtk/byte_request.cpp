/*
 * Checks a message's parameters and rebuilds them as an app scheme request. The type is checked
 * first, then the path, and only then are the values copied out. Descriptor indexes are passed on
 * without a look at the descriptor list, so whoever fetches the descriptors must check the upper
 * bound.
 */
#include "shell/platform/gtk/byte_request.hpp"

#include "shell/ground/bridge_wire.hpp"
#include "shell/platform/gtk/byte_channel.hpp"

namespace shell::gtk {

bool byte_request::takes_body() const { return request.method != "GET" && request.method != "HEAD"; }

std::string app_origin(std::string_view scheme) { return std::string(scheme) + "://localhost"; }

result<byte_request> read_byte_request(GVariant* params, std::string_view origin) {
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(byte_channel::k_request_type)))
        return make_error("malformed", std::string(k_malformed_message));
    const gchar* method = nullptr;
    const gchar* path = nullptr;
    const gchar* key = nullptr;
    gint32 body = -1;
    gint32 sink = -1;
    gint64 body_size = -1;
    // The & formats borrow the strings from params, which must stay alive until they are copied
    // below; h yields an index, not a descriptor.
    g_variant_get(params, "(&s&s&shhx)", &method, &path, &key, &body, &sink, &body_size);
    const std::string_view route(path);
    // The binary routes only: the rest of the scheme (the pages and their
    // assets) is the scheme's to serve.
    if (route.substr(0, ipc::k_binary_route.size()) != ipc::k_binary_route)
        return make_error("not_found", std::string(k_not_binary_route));
    byte_request out;
    out.request.method = method;
    out.request.uri = std::string(origin) + std::string(route);
    // An empty key adds no header at all, rather than one with an empty value.
    if (*key) out.request.headers.emplace_back(std::string(ipc::k_key_header), key);
    out.body_index = body < 0 ? -1 : body;
    out.body_size = body_size < 0 ? -1 : body_size;
    out.sink_index = sink < 0 ? -1 : sink;
    return out;
}

} // namespace shell::gtk
