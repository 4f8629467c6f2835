#pragma once

#include "db/sqlite.hpp"

namespace zorvu::db {

// Creates the tables when missing. Secrets (codes, refresh tokens, pairing
// poll secrets) are kept only as SHA-256 digests.
void ensure_schema(database& db);
// Removes every row (the control API's reset).
void clear_all(database& db);

// The tables whose rows keep their insertion order in `seq`.
enum class ordered_table { devices, transfers };
// The `seq` of the next row: read from the index on seq, so an insert costs
// the same however many rows the table holds.
std::int64_t next_seq(database& db, ordered_table table);

} // namespace zorvu::db
