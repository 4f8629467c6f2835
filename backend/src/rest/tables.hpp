#pragma once

#include <string>
#include <vector>

namespace zorvu::rest {

enum class column_kind { text, uuid, integer, boolean, time_ms };

struct column {
    std::string name;
    column_kind kind;
    bool updatable = false;
};

// The tables the clients read through the REST interface. Every row has a
// `user_id`, which scopes each query to the caller's account.
struct table {
    std::string name;
    std::vector<column> columns;
    const column* find(const std::string& name) const;
    std::vector<std::string> names() const;
};

const table* find_table(const std::string& name);

} // namespace zorvu::rest
