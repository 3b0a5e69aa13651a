#pragma once
// The cascading mutation tracer: for one symbol, the parent workspace that holds its signature
// snapshot, the child workspaces linked to that parent, and in each child the indexed files
// that mention the symbol, each marked out of date when it was last modified before the
// parent's last analysis.
//
// Reads the global registry, the children's local indexes and file metadata; writes nothing.
// The MCP tool and the graph command render the same report in their own words.

#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "platform/home.hpp"

namespace korvel::tracer {

struct TracedFile {
  std::string display_path;  // relative to the child's root when it lies under it
  bool out_of_date = false;  // modified strictly before the parent change time
};

struct TracedConsumer {
  std::string name;
  std::vector<TracedFile> files;
};

struct TraceReport {
  bool registered = false;  // false: no snapshot for the symbol, nothing below is filled
  std::string symbol;
  std::string symbol_type;
  std::string parent_name;
  std::string parent_root;
  std::string signature_hash;
  std::string last_seen_at;               // as stored
  bool has_children = false;              // false: the parent has no consumer projects
  std::vector<TracedConsumer> consumers;  // only children with at least one matching file
};

// Traces `symbol` in the registry of `folders` (exact, case-sensitive snapshot name; contents match
// it case-insensitively for ASCII, with `%` and `_` taken literally). A registry without the
// snapshot or arc tables gives no rows; a child without a local index is skipped; a child whose
// file query fails counts as having no matching files. Throws ContextError: the opener's errors, a
// failing registry query, "no rows returned by a query that expected to return at least one row"
// for a snapshot whose parent is not registered, or the open error of a child's existing index.
TraceReport trace_symbol(const platform::UserFolders& folders, std::string_view symbol,
                         const Clock& clock = system_clock());

// The text of the `get_impact_graph` tool for a report.
std::string render_report(const TraceReport& report);

}  // namespace korvel::tracer
