/*
 * Deletes rows whose time stamp lies at or before a cutoff worked out from the caller's clock.
 */
#include "db/sweep.hpp"

namespace zorvu::db {

void sweep_expired(database& db, std::int64_t now_ms) {
    // Pairing channels and desktop codes are stamped in seconds, the other tables in milliseconds:
    // 5,999 ms becomes 5 s.
    const std::int64_t now_s = now_ms / 1000;
    db.prepare("DELETE FROM pairing_channels WHERE expires_at <= ?1")
        .bind(1, now_s - k_expired_channel_retention_s)
        .run();
    db.prepare("DELETE FROM desktop_codes WHERE expires_at <= ?1").bind(1, now_s).run();
    // 24 * 3600 * 1000 puts the cutoff 86,400,000 ms back.
    const std::int64_t rotated_before = now_ms - k_rotated_token_retention_s * 1000;
    db.prepare("DELETE FROM refresh_tokens WHERE revoked_at IS NOT NULL AND revoked_at <= ?1")
        .bind(1, rotated_before)
        .run();
    // Tokens still attached go with the session by cascade.
    db.prepare("DELETE FROM sessions WHERE revoked_at IS NOT NULL AND revoked_at <= ?1").bind(1, rotated_before).run();
    db.prepare("DELETE FROM rate_limits WHERE full_at <= ?1").bind(1, now_ms).run();
}

} // namespace zorvu::db
