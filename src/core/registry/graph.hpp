#pragma once
// The workspace graph view: a plain opener of the global registry for readers that must neither
// create nor change it, and the console tree of workspaces and their dependency children.
//
// A tree is drawn depth first. Each workspace is printed at most once per run: the caller owns
// the visited set and shares it between the trees it prints, which also ends cycles.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "platform/home.hpp"

namespace korvel::graph {

struct GraphNode {
  std::string id;  // the registry's project id
  std::string name;
  std::string root_path;
  std::string language;
  std::string impact;  // "HIGH", "MEDIUM" or anything else
  SystemTime last_accessed{};
};

// Opens the `<home>/.korvel/global_index.sqlite` of `folders` read-only, without creating it and
// without applying any schema (busy timeout 1.5 s); tables the file lacks surface as query errors.
// Throws "Cannot determine home directory" or "Failed to open global database" over the database
// error.
sqlite::Database open_global_database(const platform::UserFolders& folders);

// The order of siblings: ascending by name, byte by byte.
bool compare_child_nodes_by_name(const GraphNode& a, const GraphNode& b);

// The lines of `node` at `depth` and, depth first, of its children (ids without a node are
// left out), ages measured at `now`. Ids already in `visited` print nothing; every id printed
// is added to it. `sibling_flags` holds, per ancestor level, whether that ancestor still has
// siblings below it; it is restored before returning.
std::string render_tree(const GraphNode& node, const std::map<std::string, GraphNode>& nodes,
                        const std::map<std::string, std::vector<std::string>>& children,
                        std::size_t depth, std::set<std::string>& visited,
                        std::vector<bool>& sibling_flags, SystemTime now);

// Writes render_tree's text, ages measured at `clock`'s now, to `out`.
void print_tree(console::Output& out, const GraphNode& node,
                const std::map<std::string, GraphNode>& nodes,
                const std::map<std::string, std::vector<std::string>>& children, std::size_t depth,
                std::set<std::string>& visited, std::vector<bool>& sibling_flags,
                const Clock& clock = system_clock());

}  // namespace korvel::graph
