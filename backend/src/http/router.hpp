#pragma once

#include "core/context.hpp"
#include "http/message.hpp"

#include <functional>
#include <string>
#include <vector>

namespace zorvu {

using handler = std::function<api_response(const api_request&, context&)>;

// Method and path to handler. A prefix route matches every path that starts
// with its pattern (the object store's bucket and key paths).
class router {
public:
    void add(bhttp::verb method, std::string path, handler fn);
    void add_prefix(bhttp::verb method, std::string prefix, handler fn);

    struct match_result {
        const handler* fn = nullptr;
        bool path_known = false; // some route has this path (for 405)
    };
    match_result match(bhttp::verb method, std::string_view path) const;

private:
    struct route {
        bhttp::verb method;
        std::string pattern;
        bool prefix;
        handler fn;
    };
    std::vector<route> m_routes;
};

} // namespace zorvu
