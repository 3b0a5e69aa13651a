#pragma once
// What cloud delta sync has uploaded from a project, kept in the table `cloud_sync_ledger` of
// the project's local index: one row per uploaded ledger entry (its hash unique), the newest
// with the largest id. Only cloud delta sync writes it.

#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite.hpp"

namespace korvel::search {

// Creates the table when it is missing. Throws the database error.
void ensure_cloud_sync_ledger(sqlite::Database& db);

struct CloudSyncRow {
  std::string ledger_hash;  // as stored
  std::string timestamp;    // the upload time as stored (RFC 3339 when written by us)
};

// The newest row, or none when the table is empty. Throws the database error (a missing table
// among them).
std::optional<CloudSyncRow> last_cloud_sync(sqlite::Database& db);

// Records one upload as the newest row. A row holding the same hash is replaced, so the newest
// row always names the last upload. Throws the database error.
void record_cloud_sync(sqlite::Database& db, std::string_view timestamp,
                       std::string_view ledger_hash, std::string_view entry_type);

}  // namespace korvel::search
