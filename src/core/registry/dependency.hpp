#pragma once
// Dependency arcs between registered workspaces (`workspace_dependencies`) and the signature
// hashes of each parent's public symbols (`signature_snapshots`), both kept in the global
// registry database beside `projects`.
//
// Ids point into `projects` by convention only; nothing cascades. A snapshot's `changed_at` is
// null until an analysis sees a hash different from the stored one. Functions that take no
// database open their own connection and close it before returning. Nothing here prints.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "core/registry/analyzer.hpp"
#include "core/registry/registry.hpp"

namespace korvel::dependency {

using RecentMutation = registry::RecentMutation;

// One snapshot as `analyze` writes it; `changed_at` is set only when the hash changed.
struct SnapshotWrite {
  std::string project_id;
  std::string symbol_name;
  std::string symbol_type;
  std::string signature_hash;
  std::string last_seen_at;
  std::optional<std::string> changed_at;
};

// How long the writers of arcs and snapshots (`link-deps`, `analyze`) wait for a concurrent
// writer of the registry before giving up: long enough for the longest analysis of another
// parent, so that two commands side by side both succeed.
inline constexpr std::chrono::milliseconds kWriterWait{std::chrono::seconds(60)};

// Every operation works on the registry of `folders`.

// Opens the global registry (creating `<home>/.korvel` and the file when missing) with a busy
// timeout of 1.5 s, or `busy_timeout`, and applies the two tables' schema. Throws "Cannot
// determine home directory", the folder error, "Cannot open global index at: {path}" or
// "Failed to apply dependency schema".
sqlite::Database open_dependency_index(const platform::UserFolders& folders);
sqlite::Database open_dependency_index(const platform::UserFolders& folders,
                                       std::chrono::milliseconds busy_timeout);

// (id, name) of a project whose name is exactly `alias` (case-sensitive); with several such
// projects, the first the database yields. Throws "Global index lookup failed" or
// "No project found with alias '{alias}'. Run korvel list to see registered workspaces."
std::pair<std::string, std::string> resolve_workspace_alias(sqlite::Database& db,
                                                            std::string_view alias);

// The project id of `alias`, through its own connection. Throws the errors of
// open_dependency_index and resolve_workspace_alias unchanged.
std::string open_and_resolve_alias(const platform::UserFolders& folders, std::string_view alias);

// The parent ids of every arc whose child is `project_id`, in database order; empty when it
// has none. Throws the open errors or "Failed to query parent IDs".
std::vector<std::string> query_parent_ids(const platform::UserFolders& folders,
                                          std::string_view project_id);

// The snapshots of `project_id` whose `changed_at` is at or after now minus `window_hours`,
// newest first. A window beyond the representable time range saturates (a huge window lists
// every change, a hugely negative one none). Throws the open errors or
// "Failed to query recent mutations".
std::vector<RecentMutation> query_recent_mutations(const platform::UserFolders& folders,
                                                   std::string_view project_id,
                                                   std::int64_t window_hours,
                                                   const Clock& clock = system_clock());

// Records that `child_id` depends on `parent_id` under a fresh arc id; re-linking a pair keeps
// its one row and refreshes its `created_at`. Throws "Failed to write dependency arc".
void add_arc(sqlite::Database& db, std::string_view parent_id, std::string_view child_id,
             const Clock& clock = system_clock());

// Inserts or updates the snapshot of (project, symbol). On update `changed_at` becomes the new
// `last_seen_at` when the hash differs from the stored one, else keeps its stored value.
// Throws "Failed to upsert signature snapshot".
void upsert_signature_snapshot(sqlite::Database& db, const SnapshotWrite& snapshot);

// A symbol whose stored hash differed from the analysed one.
struct SignatureChange {
  std::string symbol_name;
  std::string symbol_type;
  friend bool operator==(const SignatureChange&, const SignatureChange&) = default;
};

// Records one analysis of the parent `project_id`: for each of `hashes` in order, its stored
// hash is read and its snapshot upserted with `last_seen_at` the clock's now (and `changed_at`
// that time when a stored hash differs), so several entries of one name each compare with what
// the one before stored. All of it runs in one write transaction on a connection of its own,
// which waits up to kWriterWait for a concurrent writer instead of failing: the analysis is
// stored whole or not at all, so a failed run leaves every snapshot as it was and a re-run sees
// the same changes. Returns the changed symbols in order.
// Throws the open errors, or "Failed to upsert signature snapshot" over the database's error.
std::vector<SignatureChange> record_signature_snapshots(
    const platform::UserFolders& folders, std::string_view project_id,
    const std::vector<analyzer::SymbolHash>& hashes, const Clock& clock = system_clock());

}  // namespace korvel::dependency
