#include "core/dependency.hpp"

#include <chrono>
#include <limits>

#include "base/error.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/utils.hpp"

namespace korvel::dependency {

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{1500};

constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS workspace_dependencies (
    id          TEXT PRIMARY KEY,
    parent_id   TEXT NOT NULL,
    child_id    TEXT NOT NULL,
    created_at  TEXT NOT NULL,
    UNIQUE (parent_id, child_id)
);

CREATE TABLE IF NOT EXISTS signature_snapshots (
    id              TEXT PRIMARY KEY,
    project_id      TEXT NOT NULL,
    symbol_name     TEXT NOT NULL,
    symbol_type     TEXT NOT NULL,
    signature_hash  TEXT NOT NULL,
    last_seen_at    TEXT NOT NULL,
    changed_at      TEXT,
    UNIQUE (project_id, symbol_name)
);
)";

constexpr std::string_view kProjectByName =
    "SELECT id, name FROM projects WHERE name = ?1 LIMIT 1";
constexpr std::string_view kParentIds =
    "SELECT parent_id FROM workspace_dependencies WHERE child_id = ?1";
constexpr std::string_view kRecentMutations =
    "SELECT symbol_name, symbol_type, changed_at FROM signature_snapshots WHERE project_id = ?1 "
    "AND changed_at IS NOT NULL AND changed_at >= ?2 ORDER BY changed_at DESC";
constexpr std::string_view kAddArc =
    "INSERT INTO workspace_dependencies (id, parent_id, child_id, created_at) VALUES (?1, ?2, ?3, "
    "?4) ON CONFLICT(parent_id, child_id) DO UPDATE SET created_at = excluded.created_at";
constexpr std::string_view kUpsertSnapshot =
    "INSERT INTO signature_snapshots (id, project_id, symbol_name, symbol_type, signature_hash, "
    "last_seen_at, changed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(project_id, "
    "symbol_name) DO UPDATE SET symbol_type = excluded.symbol_type, signature_hash = "
    "excluded.signature_hash, last_seen_at = excluded.last_seen_at, changed_at = CASE WHEN "
    "excluded.signature_hash != signature_snapshots.signature_hash THEN excluded.last_seen_at "
    "ELSE signature_snapshots.changed_at END";

// now - window, saturated a day inside the clock's range so that the result still formats.
SystemTime cut_off(SystemTime now, std::int64_t window_hours) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kNanosPerHour = 3'600'000'000'000;
  constexpr std::int64_t kMaxHours = std::numeric_limits<std::int64_t>::max() / kNanosPerHour;
  const SystemTime earliest = SystemTime::min() + std::chrono::days(1);
  const SystemTime latest = SystemTime::max() - std::chrono::days(1);
  if (window_hours > kMaxHours) return earliest;
  if (window_hours < -kMaxHours) return latest;
  const std::int64_t delta = window_hours * kNanosPerHour;
  const std::int64_t base = now.time_since_epoch().count();
  if (delta > 0 && base < earliest.time_since_epoch().count() + delta) return earliest;
  if (delta < 0 && base > latest.time_since_epoch().count() + delta) return latest;
  return now - nanoseconds(delta);
}

}  // namespace

sqlite::Database open_dependency_index() {
  const std::filesystem::path path = utils::global_index_path();
  utils::ensure_user_korvel_dir();
  sqlite::Database db = with_context("Cannot open global index at: " + text::path_text(path), [&] {
    return sqlite::Database::open(path, {.create_if_missing = true, .busy_timeout = kBusyTimeout});
  });
  with_context("Failed to apply dependency schema", [&] { db.exec(kSchema); });
  return db;
}

std::pair<std::string, std::string> resolve_workspace_alias(sqlite::Database& db,
                                                            std::string_view alias) {
  auto found = with_context("Global index lookup failed", [&] {
    auto statement = db.prepare(kProjectByName);
    statement.bind(1, alias);
    std::optional<std::pair<std::string, std::string>> row;
    if (statement.step()) row.emplace(statement.column_text(0), statement.column_text(1));
    return row;
  });
  if (!found) {
    throw ContextError("No project found with alias '" + std::string(alias) + "'. Run " +
                       style::colored("korvel list", style::Color::Cyan) +
                       " to see registered workspaces.");
  }
  return std::move(*found);
}

std::string open_and_resolve_alias(std::string_view alias) {
  sqlite::Database db = open_dependency_index();
  return resolve_workspace_alias(db, alias).first;
}

std::vector<std::string> query_parent_ids(std::string_view project_id) {
  sqlite::Database db = open_dependency_index();
  return with_context("Failed to query parent IDs", [&] {
    auto statement = db.prepare(kParentIds);
    statement.bind(1, project_id);
    std::vector<std::string> parents;
    while (statement.step()) parents.push_back(statement.column_text(0));
    return parents;
  });
}

std::vector<RecentMutation> query_recent_mutations(std::string_view project_id,
                                                   std::int64_t window_hours, const Clock& clock) {
  const std::string since =
      rfc3339::format(cut_off(clock.now(), window_hours), rfc3339::Offset::PlusZero);
  sqlite::Database db = open_dependency_index();
  return with_context("Failed to query recent mutations", [&] {
    auto statement = db.prepare(kRecentMutations);
    statement.bind_all(project_id, since);
    std::vector<RecentMutation> mutations;
    while (statement.step()) {
      mutations.push_back(
          {statement.column_text(0), statement.column_text(1), statement.column_text(2)});
    }
    return mutations;
  });
}

void add_arc(sqlite::Database& db, std::string_view parent_id, std::string_view child_id,
             const Clock& clock) {
  with_context("Failed to write dependency arc", [&] {
    db.prepare(kAddArc)
        .bind_all(new_uuid_text(), parent_id, child_id,
                  rfc3339::format(clock.now(), rfc3339::Offset::PlusZero))
        .run();
  });
}

void upsert_signature_snapshot(sqlite::Database& db, const SnapshotWrite& snapshot) {
  with_context("Failed to upsert signature snapshot", [&] {
    db.prepare(kUpsertSnapshot)
        .bind_all(new_uuid_text(), snapshot.project_id, snapshot.symbol_name, snapshot.symbol_type,
                  snapshot.signature_hash, snapshot.last_seen_at, snapshot.changed_at)
        .run();
  });
}

}  // namespace korvel::dependency
