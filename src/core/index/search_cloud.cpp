/*
 * Creates, reads and appends to the cloud sync ledger table, one function each; last_cloud_sync
 * and record_cloud_sync expect ensure_cloud_sync_ledger to have run on the database first.
 */
#include "core/index/search_cloud.hpp"

namespace korvel::search {

namespace {

constexpr std::string_view kCreateCloudSyncLedger =
    R"sql(CREATE TABLE IF NOT EXISTS cloud_sync_ledger (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            timestamp TEXT NOT NULL,
            ledger_hash TEXT NOT NULL UNIQUE,
            entry_type TEXT NOT NULL
        ))sql";

}  // namespace

void ensure_cloud_sync_ledger(sqlite::Database& db) { db.exec(kCreateCloudSyncLedger); }

std::optional<CloudSyncRow> last_cloud_sync(sqlite::Database& db) {
  sqlite::Statement statement =
      db.prepare("SELECT ledger_hash, timestamp FROM cloud_sync_ledger ORDER BY id DESC LIMIT 1");
  // An empty table gives no row and so nullopt; only the ORDER BY id DESC LIMIT 1 decides which
  // row is newest.
  if (!statement.step()) return std::nullopt;
  return CloudSyncRow{statement.column_text(0), statement.column_text(1)};
}

void record_cloud_sync(sqlite::Database& db, std::string_view timestamp,
                       std::string_view ledger_hash, std::string_view entry_type) {
  // INSERT OR REPLACE on the UNIQUE ledger_hash deletes the old row and inserts a new one with a
  // fresh AUTOINCREMENT id, which is why a re-recorded hash becomes the newest row.
  db.prepare(
        "INSERT OR REPLACE INTO cloud_sync_ledger (timestamp, ledger_hash, entry_type) "
        "VALUES (?1, ?2, ?3)")
      .bind_all(timestamp, ledger_hash, entry_type)
      .run();
}

}  // namespace korvel::search
