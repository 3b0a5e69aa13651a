#include "core/registry/dependency.hpp"

#include <chrono>
#include <limits>

#include "base/error.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/registry/registry.hpp"

namespace korvel::dependency {

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{1500};

// now - window; exact for any 64-bit window (the text of a cut-off beyond the years 0000-9999 is
// that of the nearer end, which still compares as the cut-off does).
SystemTime cut_off(SystemTime now, std::int64_t window_hours) {
  return now - std::chrono::hours(window_hours);
}

}  // namespace

sqlite::Database open_dependency_index(const platform::UserFolders& folders) {
  return open_dependency_index(folders, kBusyTimeout);
}

sqlite::Database open_dependency_index(const platform::UserFolders& folders,
                                       std::chrono::milliseconds busy_timeout) {
  sqlite::Database db = registry::open_read_write(
      folders,
      {.busy_timeout = busy_timeout, .failure_context = [](const std::filesystem::path& path) {
         return "Cannot open global index at: " + text::path_text(path);
       }});
  with_context("Failed to apply dependency schema", [&] { registry::apply_dependency_schema(db); });
  return db;
}

std::pair<std::string, std::string> resolve_workspace_alias(sqlite::Database& db,
                                                            std::string_view alias) {
  auto found = with_context("Global index lookup failed",
                            [&] { return registry::find_project_by_name(db, alias); });
  if (!found) {
    throw ContextError("No project found with alias '" + std::string(alias) + "'. Run " +
                       style::colored("korvel list", style::Color::Cyan) +
                       " to see registered workspaces.");
  }
  return {std::move(found->id), std::move(found->name)};
}

std::string open_and_resolve_alias(const platform::UserFolders& folders, std::string_view alias) {
  sqlite::Database db = open_dependency_index(folders);
  return resolve_workspace_alias(db, alias).first;
}

std::vector<std::string> query_parent_ids(const platform::UserFolders& folders,
                                          std::string_view project_id) {
  sqlite::Database db = open_dependency_index(folders);
  return with_context("Failed to query parent IDs",
                      [&] { return registry::list_parent_ids(db, project_id); });
}

std::vector<RecentMutation> query_recent_mutations(const platform::UserFolders& folders,
                                                   std::string_view project_id,
                                                   std::int64_t window_hours, const Clock& clock) {
  const std::string since =
      rfc3339::format(cut_off(clock.now(), window_hours), rfc3339::Offset::PlusZero);
  sqlite::Database db = open_dependency_index(folders);
  return with_context("Failed to query recent mutations",
                      [&] { return registry::list_mutations_since(db, project_id, since); });
}

void add_arc(sqlite::Database& db, std::string_view parent_id, std::string_view child_id,
             const Clock& clock) {
  with_context("Failed to write dependency arc", [&] {
    registry::upsert_arc(db, {new_uuid_text(), std::string(parent_id), std::string(child_id),
                              rfc3339::format(clock.now(), rfc3339::Offset::PlusZero)});
  });
}

void upsert_signature_snapshot(sqlite::Database& db, const SnapshotWrite& snapshot) {
  with_context("Failed to upsert signature snapshot", [&] {
    registry::upsert_signature_snapshot(
        db, {new_uuid_text(), snapshot.project_id, snapshot.symbol_name, snapshot.symbol_type,
             snapshot.signature_hash, snapshot.last_seen_at, snapshot.changed_at});
  });
}

std::vector<SignatureChange> record_signature_snapshots(
    const platform::UserFolders& folders, std::string_view project_id,
    const std::vector<analyzer::SymbolHash>& hashes, const Clock& clock) {
  sqlite::Database db = open_dependency_index(folders, kWriterWait);
  return with_context("Failed to upsert signature snapshot", [&] {
    // IMMEDIATE takes the write lock first (waiting for another writer), so the reads below can
    // never turn into a deadlock with a second analysis.
    sqlite::Transaction transaction(db, sqlite::Transaction::Mode::Immediate);
    std::vector<SignatureChange> changes;
    for (const analyzer::SymbolHash& symbol : hashes) {
      const std::string now = rfc3339::format(clock.now(), rfc3339::Offset::PlusZero);
      const std::optional<std::string> stored =
          registry::find_signature_hash(db, project_id, symbol.name);
      const bool changed = stored && *stored != symbol.hash;
      registry::upsert_signature_snapshot(
          db, {new_uuid_text(), std::string(project_id), symbol.name, symbol.type, symbol.hash, now,
               changed ? std::optional<std::string>(now) : std::nullopt});
      if (changed) changes.push_back({symbol.name, symbol.type});
    }
    transaction.commit();
    return changes;
  });
}

}  // namespace korvel::dependency
