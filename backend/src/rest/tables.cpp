/*
 * Keeps a fixed catalogue of tables and their columns, looked up by exact name. find_table picks
 * the table, then find and names work on its column list. An unknown table or column gives a null
 * pointer, so callers must test the result before using it.
 */
#include "rest/tables.hpp"

namespace zorvu::rest {

// The result points into the columns vector, so it stays valid only while the table lives and that
// vector is unchanged.
const column* table::find(const std::string& n) const {
    for (auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

std::vector<std::string> table::names() const {
    std::vector<std::string> out;
    for (auto& c : columns) out.push_back(c.name);
    return out;
}

const table* find_table(const std::string& name) {
    using k = column_kind;
    // Function-local statics are built once, on the first call, and last until exit, so callers
    // may keep the returned pointer.
    static const table transfers{"transfers",
                                 {{"id", k::uuid},
                                  {"user_id", k::uuid},
                                  {"sender_device_id", k::uuid},
                                  {"receiver_device_id", k::uuid},
                                  {"transfer_type", k::text},
                                  {"file_name", k::text},
                                  {"file_size", k::integer},
                                  {"storage_path", k::text},
                                  {"content", k::text},
                                  {"encryption_key", k::text},
                                  {"status", k::text},
                                  {"send_batch_id", k::text},
                                  {"created_at", k::time_ms}}};
    // last_seen is the one column in either table marked updatable; the others keep the default
    // false.
    static const table devices{"devices",
                               {{"id", k::uuid},
                                {"user_id", k::uuid},
                                {"name", k::text},
                                {"type", k::text},
                                {"platform", k::text},
                                {"last_seen", k::text, true},
                                {"is_active", k::boolean},
                                {"public_key", k::text},
                                {"created_at", k::time_ms}}};
    if (name == transfers.name) return &transfers;
    if (name == devices.name) return &devices;
    return nullptr;
}

} // namespace zorvu::rest
