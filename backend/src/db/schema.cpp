/*
 * Lays down the SQLite tables, numbers new rows and empties the store. Deleting a user cascades to
 * its sessions, their refresh tokens, desktop codes, devices and transfers, while one-time codes,
 * rate limits, pairing channels and objects have no foreign key and stay. The schema has to be in
 * place before the other two functions run, since both name its tables outright.
 */
#include "db/schema.hpp"

namespace zorvu::db {

// Can be run again on the same data, as whatever exists is left alone. For the same reason an edit
// to a CREATE TABLE text does not reach a table already on disk: a new column also needs a step
// like the one for metadata below.
void ensure_schema(database& db) {
    // The key of one_time_codes keeps at most one code per email and kind. In devices, SQLite
    // counts NULLs as distinct, so one user may have several rows without an installation_id.
    db.exec_script(R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  confirmed_at INTEGER,
  last_sign_in_at INTEGER
);
CREATE TABLE IF NOT EXISTS one_time_codes (
  email TEXT NOT NULL,
  kind TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (email, kind)
);
-- Request budgets (auth/rate_limit.hpp): when each is whole again, as
-- reckoned when it was last taken from.
CREATE TABLE IF NOT EXISTS rate_limits (
  scope TEXT NOT NULL,
  subject TEXT NOT NULL,
  full_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (scope, subject)
);
CREATE INDEX IF NOT EXISTS rate_limits_full ON rate_limits(full_at);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS sessions_ended ON sessions(revoked_at) WHERE revoked_at IS NOT NULL;
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER,
  successor_sealed TEXT
);
CREATE INDEX IF NOT EXISTS refresh_tokens_session ON refresh_tokens(session_id);
CREATE INDEX IF NOT EXISTS refresh_tokens_rotated ON refresh_tokens(revoked_at) WHERE revoked_at IS NOT NULL;
CREATE TABLE IF NOT EXISTS desktop_codes (
  code_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL,
  used_at INTEGER
);
CREATE INDEX IF NOT EXISTS desktop_codes_expiry ON desktop_codes(expires_at);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  installation_id TEXT,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  platform TEXT NOT NULL,
  device_fingerprint TEXT,
  public_key TEXT,
  is_active INTEGER NOT NULL DEFAULT 1,
  last_seen TEXT,
  created_at INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  UNIQUE (user_id, installation_id)
);
CREATE INDEX IF NOT EXISTS devices_seq ON devices(seq);
CREATE TABLE IF NOT EXISTS transfers (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  sender_device_id TEXT NOT NULL,
  receiver_device_id TEXT NOT NULL,
  transfer_type TEXT NOT NULL,
  file_name TEXT,
  file_size INTEGER NOT NULL,
  storage_path TEXT,
  content TEXT NOT NULL,
  encryption_key TEXT,
  status TEXT NOT NULL,
  send_batch_id TEXT,
  created_at INTEGER NOT NULL,
  seq INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS transfers_user ON transfers(user_id, created_at);
CREATE INDEX IF NOT EXISTS transfers_seq ON transfers(seq);
CREATE TABLE IF NOT EXISTS pairing_channels (
  id TEXT PRIMARY KEY,
  mode TEXT NOT NULL,
  user_id TEXT,
  installation_id TEXT NOT NULL,
  device_name TEXT,
  secret_hash TEXT NOT NULL,
  status TEXT NOT NULL,
  claimed_by TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS pairing_channels_expiry ON pairing_channels(expires_at);
CREATE TABLE IF NOT EXISTS objects (
  bucket TEXT NOT NULL,
  object_key TEXT NOT NULL,
  file_name TEXT NOT NULL,
  size INTEGER NOT NULL,
  content_type TEXT NOT NULL,
  etag TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  metadata TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (bucket, object_key)
);
)sql");
    // A data dir made before objects kept their metadata gains the column.
    auto column = db.prepare("SELECT COUNT(*) FROM pragma_table_info('objects') WHERE name = 'metadata'");
    // A bare COUNT always yields one row, so the result of step() needs no check.
    column.step();
    // SQLite adds a NOT NULL column only with a non-null default, which the existing rows then
    // take.
    if (column.integer(0) == 0) db.exec_script("ALTER TABLE objects ADD COLUMN metadata TEXT NOT NULL DEFAULT ''");
}

// An empty table gives 1 (MAX is NULL, made 0); a highest seq of 5 gives 6. Nothing reserves the
// number, so the read and the insert belong in one transaction.
std::int64_t next_seq(database& db, ordered_table table) {
    // A table name cannot be a bound parameter, hence two fixed texts.
    auto st = db.prepare(table == ordered_table::devices ? "SELECT COALESCE(MAX(seq), 0) + 1 FROM devices"
                                                         : "SELECT COALESCE(MAX(seq), 0) + 1 FROM transfers");
    st.step();
    return st.integer(0);
}

// A DELETE that fails throws past commit(), and tx then rolls back those before it. A table added
// to the schema has to be listed here too.
void clear_all(database& db) {
    transaction tx(db);
    // Referencing rows go before the rows they point at, so the cascades find nothing left to
    // delete.
    for (const char* sql :
         {"DELETE FROM objects", "DELETE FROM pairing_channels", "DELETE FROM transfers", "DELETE FROM devices",
          "DELETE FROM desktop_codes", "DELETE FROM refresh_tokens", "DELETE FROM sessions",
          "DELETE FROM one_time_codes", "DELETE FROM rate_limits", "DELETE FROM users"})
        db.prepare(sql).run();
    tx.commit();
}

} // namespace zorvu::db
