#pragma once

#include "db/sqlite.hpp"

namespace zorvu::db {

// Creates the tables when missing. Secrets (codes, refresh tokens, pairing
// poll secrets) are kept only as SHA-256 digests.
void ensure_schema(database& db);
// Removes every row (the control API's reset).
void clear_all(database& db);

}  // namespace zorvu::db
