// `link-deps --parent P --child C [--unlink | --list]`: records that C depends on P, removes that
// arc, or lists the arcs around P. `--list` wins over `--unlink`; both aliases are resolved
// exactly against the registry's project names.
#include "cli/commands/link_deps.hpp"

#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/console_ui.hpp"
#include "base/error.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "core/registry/dependency.hpp"
#include "core/registry/registry.hpp"

namespace korvel::cli::commands {

namespace {

using arg_parser::ArgKind;
using arg_parser::flag;
using arg_parser::kNoShort;
using arg_parser::Matches;
using arg_parser::option;
using console::Output;
using style::Color;

void add(sqlite::Database& db, const LinkDeps& args, Output& out, const Env& env) {
  const auto [parent_id, parent_name] = dependency::resolve_workspace_alias(db, args.parent);
  const auto [child_id, child_name] = dependency::resolve_workspace_alias(db, args.child);
  if (parent_id == child_id) throw ContextError("A project cannot depend on itself.");
  dependency::add_arc(db, parent_id, child_id, env.clock);
  out.out("\n" + style::colored("✓", Color::Green) + " Dependency arc registered:\n  " +
          style::dimmed("Parent:") + " " +
          style::colored(text::printable(parent_name), Color::BrightCyan) + " → " +
          style::colored(text::printable(child_name), Color::Yellow) + "\n\n");
}

void unlink(sqlite::Database& db, const LinkDeps& args, Output& out) {
  const std::string parent_id = dependency::resolve_workspace_alias(db, args.parent).first;
  const std::string child_id = dependency::resolve_workspace_alias(db, args.child).first;
  registry::remove_arc(db, parent_id, child_id);
  out.out("\n" + style::colored("✓", Color::Green) + " Dependency arc removed: " +
          style::colored(text::printable(args.parent), Color::BrightCyan) + " → " +
          style::colored(text::printable(args.child), Color::Yellow) + "\n\n");
}

// The rows of a query that fails count as none.
template <class Query>
std::vector<std::string> names_or_none(Query query) {
  try {
    return query();
  } catch (const ContextError&) {
    return {};
  }
}

void list(sqlite::Database& db, const LinkDeps& args, Output& out) {
  const auto [id, name] = dependency::resolve_workspace_alias(db, args.parent);
  const auto parents = names_or_none([&] { return registry::list_parent_names(db, id); });
  const auto children = names_or_none([&] { return registry::list_child_names(db, id); });
  out.out("\n" + style::colored("◈", Color::BrightCyan) +
          " Dependency topology for: " + style::bold(text::printable(name)) + "\n\n");
  if (parents.empty() && children.empty()) {
    out.out("  " + style::colored("ℹ", Color::Cyan) + " No arcs registered. Use " +
            style::colored("korvel link-deps --parent <alias> --child <alias>", Color::Yellow) +
            " to add one.\n\n");
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const std::string& parent : parents) rows.push_back({"↑ Parent", parent});
  for (const std::string& child : children) rows.push_back({"↓ Child", child});
  out.out(console_ui::render_table({"Direction", "Workspace"}, rows) + "\n\n");
}

void run_link_deps(const LinkDeps& args, Output& out, const Env& env) {
  // Waits for a concurrent writer (a long `analyze`) instead of failing.
  sqlite::Database db = dependency::open_dependency_index(env.folders, dependency::kWriterWait);
  if (args.list) {
    list(db, args, out);
  } else if (args.unlink) {
    unlink(db, args, out);
  } else {
    add(db, args, out, env);
  }
}

}  // namespace

CommandRow link_deps_row() {
  return make_row<LinkDeps>(
      {.name = "link-deps",
       .about = "Register a directional dependency arc between two workspaces",
       .args = {option("parent", 'p', "parent", "PARENT", ArgKind::Text,
                       "Alias of the upstream / library workspace"),
                option("child", 'c', "child", "CHILD", ArgKind::Text,
                       "Alias of the consumer / downstream workspace"),
                flag("unlink", kNoShort, "unlink", "Remove the arc instead of adding it"),
                flag("list", 'l', "list", "List all arcs for the given alias instead")}},
      [](const Matches& m) -> LinkDeps {
        return LinkDeps{.parent = m.text("parent"),
                        .child = m.text("child"),
                        .unlink = m.flag("unlink"),
                        .list = m.flag("list")};
      },
      run_link_deps);
}

}  // namespace korvel::cli::commands
