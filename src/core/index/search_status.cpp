#include "core/index/search_status.hpp"

#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"
#include "core/index/search.hpp"

namespace korvel::search {

namespace {

constexpr std::string_view kCountSchemaObjects = "SELECT COUNT(*) FROM sqlite_master";
constexpr std::string_view kCountActiveLoopEvents =
    "SELECT COUNT(*) FROM loop_events WHERE terminated = 0";

std::int64_t count_or_zero(sqlite::Database& db, std::string_view sql) {
  try {
    sqlite::Statement statement = db.prepare(sql);
    return statement.step() ? statement.column_int64(0) : 0;
  } catch (const ContextError&) {
    return 0;
  }
}

}  // namespace

sqlite::Database open_local_index_read_only(const std::filesystem::path& db_path) {
  return with_context("Cannot open local DB: " + text::path_text(db_path), [&] {
    // Opened without SQLite's read-only flag but query-only: a hot journal left by a crashed
    // writer can still be rolled back, and nothing else is ever written.
    sqlite::Database db = sqlite::Database::open(
        db_path, {.create_if_missing = false, .busy_timeout = kLocalIndexBusyTimeout});
    db.exec("PRAGMA query_only = ON;");
    sqlite::Statement schema = db.prepare(kCountSchemaObjects);
    schema.step();
    return db;
  });
}

std::int64_t count_units_or_zero(sqlite::Database& db) {
  try {
    return count_units(db);
  } catch (const ContextError&) {
    return 0;
  }
}

std::int64_t count_active_loop_events_or_zero(sqlite::Database& db) {
  return count_or_zero(db, kCountActiveLoopEvents);
}

}  // namespace korvel::search
