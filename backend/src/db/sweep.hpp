#pragma once

#include "db/sqlite.hpp"

#include <cstdint>

namespace zorvu::db {

// How long state is kept after its use is over. An expired pairing channel
// still answers "expired" (rather than "unknown") for an hour; a rotated
// refresh token presented again still ends its session for a day, and an
// ended session is kept as long as the tokens that point at it.
inline constexpr std::int64_t k_expired_channel_retention_s = 3600;
inline constexpr std::int64_t k_rotated_token_retention_s = 24 * 3600;

// Removes what has outlived its use: expired pairing channels and desktop
// codes, rotated refresh tokens, ended sessions and request budgets that are
// whole again. Called where new state of these kinds is made, so that none
// of them grows for ever; each removal reads an index, not the table.
void sweep_expired(database& db, std::int64_t now_ms);

} // namespace zorvu::db
