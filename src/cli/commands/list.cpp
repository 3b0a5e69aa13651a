// `list [--long]`: every registered project in the rounded table, most recently accessed first,
// with the age of its last access.
#include "cli/commands/list.hpp"

#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/console_ui.hpp"
#include "base/error.hpp"
#include "base/style.hpp"
#include "base/time.hpp"
#include "core/project/path_check.hpp"
#include "core/registry/project_manager.hpp"
#include "core/registry/registry.hpp"

namespace korvel::cli::commands {

namespace {

using arg_parser::flag;
using arg_parser::Matches;
using console::Output;
using style::Color;

// "{n}s ago" style age of an RFC 3339 time (negative for a time ahead of the clock), or the
// stored text as it is when it does not parse.
std::string access_age(const std::string& stored, const Clock& clock) {
  SystemTime at;
  try {
    at = rfc3339::parse(stored);
  } catch (const ContextError&) {
    return stored;
  }
  return format_age(clock.now() - at);
}

void run_list(const List& args, Output& out, const Env& env) {
  sqlite::Database db = project_manager::open_global_index(env.folders);
  const std::vector<registry::KnownProject> projects = with_context(
      "Failed to query global index", [&] { return registry::list_projects_by_access(db); });
  if (projects.empty()) {
    out.out("\n" + style::colored("ℹ", Color::Cyan) + " No projects registered yet. Run " +
            style::colored("korvel init", Color::Yellow) + " to initialize one.\n\n");
    return;
  }
  out.out("\n" + style::bold_colored("◉", Color::BrightCyan) + " " +
          std::to_string(projects.size()) + " known project(s):\n\n");

  std::vector<std::string> header = {"#", "Name", "Language", "Last Accessed"};
  if (args.long_) header.push_back("Root Path");
  std::vector<std::vector<std::string>> rows;
  rows.reserve(projects.size());
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const registry::KnownProject& project = projects[i];
    std::vector<std::string> row = {std::to_string(i + 1), project.name, project.language,
                                    access_age(project.last_accessed, env.clock)};
    if (args.long_) row.push_back(project.root_path);
    rows.push_back(std::move(row));
  }
  out.out(console_ui::render_table(header, rows) + "\n\n");
}

}  // namespace

CommandRow list_row() {
  return make_row<List>(
      {.name = "list",
       .about = "List all known projects from the global index",
       .args = {flag("long", 'l', "long", "Show full paths")}},
      [](const Matches& m) -> List { return List{.long_ = m.flag("long")}; }, run_list);
}

}  // namespace korvel::cli::commands
