/*
 * Looks up the symbol's snapshot in the global registry, then the parent project that owns it,
 * then each child project of that parent. For every child whose local index is present, it lists
 * the indexed files that mention the symbol and compares each file's modification time with the
 * parent's last-seen time. trace_symbol fills a TraceReport step by step and returns early once a
 * step finds nothing; render_report reads the `registered` and `has_children` flags to pick which
 * message ends the text.
 */
#include "agent/tracer.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "core/registry/graph.hpp"
#include "core/registry/registry.hpp"

namespace korvel::tracer {

namespace {

namespace fs = std::filesystem;

// A file whose modification time cannot be read is dated this long before now. If the parent
// changed 2 hours ago, now minus 24 hours is earlier than that, so the file shows as out of date.
constexpr std::chrono::hours kUnreadableFileAge{24};

// The stored path without the child's root in front when the root is a leading run of whole
// components of it; the whole path otherwise.
std::string display_path(const std::string& stored, const std::string& root) {
  const fs::path path(stored);
  const fs::path prefix(root);
  auto p = path.begin();
  auto r = prefix.begin();
  // Empty elements come from trailing separators: "/a/b/" iterates as "/", "a", "b", "". Skipping
  // them lets that root match "/a/b/c.rs" and leave "c.rs".
  const auto skip_empty = [](fs::path::iterator& it, const fs::path::iterator& end) {
    while (it != end && it->empty()) ++it;
  };
  while (true) {
    skip_empty(r, prefix.end());
    skip_empty(p, path.end());
    if (r == prefix.end()) break;
    // A stored path that is shorter than the root, or differs from it in some element, is returned
    // whole.
    if (p == path.end() || *p != *r) return text::path_text(path);
    ++p;
    ++r;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return text::path_text(rest);
}

std::vector<std::string> matching_files(sqlite::Database& index, std::string_view symbol) {
  try {
    return local_index::files_mentioning(index, symbol);
  } catch (const ContextError&) {
    // A failed usage query only means nothing to show for this child.
    return {};
  }
}

// When the stored time does not parse, the parent counts as changed now, so every file with a
// readable time before now is marked out of date.
SystemTime parent_change_time(const std::string& last_seen_at, SystemTime now) {
  try {
    return rfc3339::parse(last_seen_at);
  } catch (const ContextError&) {
    return now;
  }
}

}  // namespace

TraceReport trace_symbol(const platform::UserFolders& folders, std::string_view symbol,
                         const Clock& clock) {
  TraceReport report;
  report.symbol = std::string(symbol);

  // No registry yet (nothing was ever registered or analysed) means no snapshot, like a
  // registry without the snapshot table.
  std::error_code missing;
  // Only a clean "does not exist" returns early. An error from the existence check falls through
  // to the opener, which then reports its own failure.
  if (!fs::exists(paths::global_index_path(folders), missing) && !missing) return report;
  sqlite::Database global = graph::open_global_database(folders);
  const std::optional<registry::SymbolSnapshot> snapshot =
      registry::find_symbol_snapshot(global, symbol);
  if (!snapshot) return report;
  report.symbol_type = snapshot->symbol_type;
  report.signature_hash = snapshot->signature_hash;
  report.last_seen_at = snapshot->last_seen_at;
  report.registered = true;
  const std::optional<registry::ProjectLocation> parent =
      registry::find_project_location(global, snapshot->project_id);
  if (!parent) {
    throw ContextError("no rows returned by a query that expected to return at least one row");
  }
  report.parent_name = parent->name;
  report.parent_root = parent->root_path;

  const std::vector<registry::ChildProject> children =
      registry::list_child_projects(global, snapshot->project_id);
  report.has_children = !children.empty();
  if (children.empty()) return report;

  const SystemTime now = clock.now();
  const SystemTime changed = parent_change_time(report.last_seen_at, now);
  for (const registry::ChildProject& child : children) {
    const fs::path child_root(child.root_path);
    // Children whose index state is anything but Present are skipped without opening or creating
    // an index.
    if (local_index::index_state(child_root) != local_index::IndexState::Present) continue;
    std::vector<std::string> paths;
    {
      sqlite::Database index = local_index::open_local_index(paths::local_index_path(child_root));
      paths = matching_files(index, symbol);
    }
    if (paths.empty()) continue;
    TracedConsumer consumer{child.name, {}};
    consumer.files.reserve(paths.size());
    for (const std::string& stored : paths) {
      // Any file time compares as the instant it is (one before 1970 or after 2262 included).
      const SystemTime modified =
          file_modification_time(fs::path(stored)).value_or(now - kUnreadableFileAge);
      // The comparison is strict: a file modified at exactly the change time counts as synced.
      consumer.files.push_back({display_path(stored, child.root_path), modified < changed});
    }
    report.consumers.push_back(std::move(consumer));
  }
  return report;
}

std::string render_report(const TraceReport& report) {
  if (!report.registered) {
    return "Symbol '" + report.symbol +
           "' is not registered in any signature snapshots. Run `korvel analyze` on the parent "
           "workspace first.";
  }
  std::string out = "⚡ CASCADING MUTATION TRACER\n";
  out += "  Symbol: " + report.symbol + " (" + report.symbol_type + ")\n";
  out += "  Source: " + report.parent_name + " (" + report.parent_root + ")\n";
  out += "  Current Hash: " + report.signature_hash + "\n";
  out += "  Last Changed: " + report.last_seen_at + "\n";
  out += "\nTracing usages across consumer workspaces...\n\n";
  // This line appears when the parent has no registered children at all.
  if (!report.has_children) {
    out += "  No downstream consumer projects registered for '" + report.parent_name + "'.\n";
    return out;
  }
  for (const TracedConsumer& consumer : report.consumers) {
    out += "  Consumer Workspace `" + consumer.name + "`:\n";
    for (const TracedFile& file : consumer.files) {
      out += "    ├── " + file.display_path;
      out +=
          file.out_of_date
              ? "  [⚠️ MUTATED] (File out-of-date, modified before parent signature change)\n"
              : "  [✓ Synced] (Modified after parent signature change)\n";
    }
  }
  // Here children exist, but none of their indexes has a file mentioning the symbol.
  if (report.consumers.empty()) {
    out += "  No downstream usage of '" + report.symbol + "' detected in children.\n";
  }
  return out;
}

}  // namespace korvel::tracer
