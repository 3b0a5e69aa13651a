#pragma once
// Read-only access to a project's local index for the report commands: an open that creates
// nothing and writes nothing, and the counts they show.

#include <cstdint>
#include <filesystem>

#include "base/sqlite.hpp"

namespace korvel::search {

// Opens the index database at `db_path` for reading only: the file is never created, no schema
// is applied and the handle is query-only, so SQLite refuses every write through it. The open is
// proved by a read of the schema, so a file that is not a database fails here rather than at the
// first count.
// Throws ContextError "Cannot open local DB: {path}" over the database error.
sqlite::Database open_local_index_read_only(const std::filesystem::path& db_path);

// The number of rows of memory_units, or 0 when the count fails (missing table, locked file).
std::int64_t count_units_or_zero(sqlite::Database& db);
// The number of loop events not yet terminated, or 0 when the count fails.
std::int64_t count_active_loop_events_or_zero(sqlite::Database& db);

}  // namespace korvel::search
