// `analyze --parent P`: one signature hash per symbol name of P's local index, upserted as P's
// snapshots; a name whose stored hash differs is a mutation, and every file of every child
// workspace's index that mentions a mutated name is listed in the impact matrix.
#include "cli/commands/analyze.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/console_ui.hpp"
#include "base/error.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "core/registry/analyzer.hpp"
#include "core/registry/dependency.hpp"
#include "core/registry/project_manager.hpp"
#include "core/registry/registry.hpp"

namespace korvel::cli::commands {

namespace {

namespace fs = std::filesystem;
using arg_parser::ArgKind;
using arg_parser::Matches;
using arg_parser::option;
using console::Output;
using style::Color;

using Mutation = dependency::SignatureChange;

struct ImpactRow {
  std::string symbol_name;
  std::string symbol_type;
  std::string child_name;
  std::string file_path;
};

std::vector<registry::ChildProject> children_or_none(sqlite::Database& registry_db,
                                                     const std::string& project_id) {
  try {
    return registry::list_child_projects(registry_db, project_id);
  } catch (const ContextError&) {
    return {};
  }
}

std::vector<ImpactRow> scan_children(const std::vector<Mutation>& mutations,
                                     const std::vector<registry::ChildProject>& children) {
  std::vector<ImpactRow> rows;
  for (const Mutation& mutation : mutations) {
    for (const registry::ChildProject& child : children) {
      const fs::path root(child.root_path);
      if (local_index::index_state(root) == local_index::IndexState::Missing) continue;
      sqlite::Database index = local_index::open_local_index(paths::local_index_path(root));
      std::vector<std::string> paths;
      try {
        paths = local_index::files_mentioning(index, mutation.symbol_name);
      } catch (const ContextError&) {
        continue;
      }
      for (std::string& path : paths) {
        rows.push_back({mutation.symbol_name, mutation.symbol_type, child.name, std::move(path)});
      }
    }
  }
  return rows;
}

std::string joined_names(const std::vector<registry::ChildProject>& children) {
  std::string out;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::printable(children[i].name);
  }
  return out;
}

void run_analyze(const Analyze& args, Output& out, const Env& env) {
  out.out("\n" + style::colored("🔍", Color::Cyan) + " Analyzing parent workspace: " +
          style::bold_colored(text::printable(args.parent), Color::BrightCyan) + "\n\n");
  const fs::path root(project_manager::resolve_alias_root_path(env.folders, args.parent));
  sqlite::Database registry_db =
      dependency::open_dependency_index(env.folders, dependency::kWriterWait);
  const std::string project_id =
      dependency::resolve_workspace_alias(registry_db, args.parent).first;
  if (local_index::index_state(root) == local_index::IndexState::Missing) {
    throw ContextError("No index found for '" + args.parent + "'. Run `korvel power-up " +
                       args.parent + "` first.");
  }
  sqlite::Database parent_index = local_index::open_local_index(paths::local_index_path(root));
  const std::vector<analyzer::SymbolRow> symbols = local_index::list_named_symbols(parent_index);
  out.out("  " + style::dimmed("·") + " " + std::to_string(symbols.size()) +
          " symbols loaded from parent index\n");

  // One transaction for the whole analysis: all of it is stored or none, and a concurrent
  // writer is waited for.
  const std::vector<Mutation> mutations = dependency::record_signature_snapshots(
      env.folders, project_id, analyzer::hash_symbols(symbols), env.clock);
  const std::string mark =
      mutations.empty() ? style::colored("✓", Color::Green) : style::colored("⚠", Color::Yellow);
  out.out("  " + mark + " " + std::to_string(mutations.size()) +
          " mutation(s) detected in parent\n");
  if (mutations.empty()) {
    out.out("\n" + style::colored("✅", Color::Green) +
            " No interface changes detected. All signatures stable.\n\n");
    return;
  }

  const std::vector<registry::ChildProject> children = children_or_none(registry_db, project_id);
  out.out("  " + style::dimmed("·") + " " + std::to_string(children.size()) +
          " child workspace(s) to scan: " + joined_names(children) + "\n\n");
  const std::vector<ImpactRow> rows = scan_children(mutations, children);

  out.out(style::colored("⚡", Color::BrightYellow) + " IMPACT MATRIX — Parent: " +
          style::colored(text::printable(args.parent), Color::BrightCyan) + " → " +
          std::to_string(children.size()) + " child(ren) scanned\n\n");
  if (rows.empty()) {
    out.out("  " + style::colored("✓", Color::Green) +
            " No at-risk call sites found in registered child workspaces.\n\n");
    return;
  }
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const ImpactRow& row : rows) {
    cells.push_back({row.symbol_name, row.symbol_type + " ↻", row.child_name,
                     analyzer::short_path(row.file_path)});
  }
  out.out(console_ui::render_table({"Symbol", "Change", "Child Workspace", "At-Risk File"}, cells) +
          "\n\n");
  out.out(style::colored("⚠", Color::BrightYellow) + " " + std::to_string(rows.size()) +
          " at-risk file(s) across " + std::to_string(children.size()) +
          " child workspace(s). Review before deploying.\n\n");
}

}  // namespace

CommandRow analyze_row() {
  return make_row<Analyze>(
      {.name = "analyze",
       .about = "Scan parent workspace for structural signature mutations and print impact matrix",
       .args = {option("parent", 'p', "parent", "PARENT", ArgKind::Text,
                       "Alias of the parent workspace to scan")}},
      [](const Matches& m) -> Analyze { return Analyze{.parent = m.text("parent")}; }, run_analyze);
}

}  // namespace korvel::cli::commands
