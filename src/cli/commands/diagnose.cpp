// `diagnose`: one status line per check of the environment and the databases, between two
// framing rules. It opens every database read-only, creates nothing, and never fails because a
// check does. The local index's full-text index is checked against its rows (a check that writes
// nothing).
#include "cli/commands/diagnose.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "core/project/path_check.hpp"
#include "core/registry/project_manager.hpp"
#include "core/registry/registry.hpp"
#include "platform/process.hpp"

namespace korvel::cli::commands {

namespace {

namespace fs = std::filesystem;
using arg_parser::Matches;
using console::Output;
using console_ui::StatusLevel;

void print_status(Output& out, std::string_view label, StatusLevel level, std::string_view value) {
  out.out(console_ui::status_line(label, level, value));
}

// The reason an open or its schema read failed, as SQLite or the OS gives it.
std::string reason(const ContextError& error) { return error.chain().back(); }

CheckResult global_db_check(const Env& env) {
  fs::path path;
  try {
    path = paths::global_index_path(env.folders);
  } catch (const ContextError&) {
  }
  std::error_code error;
  const bool present = !path.empty() && fs::exists(path, error);
  // A path that cannot be inspected is not "missing": opening it reports why.
  if (!present && !error) {
    return {StatusLevel::Warning, "Not found — run `korvel init` in a project"};
  }
  try {
    sqlite::Database db = registry::open_read_only(env.folders);
    db.table_exists("projects");  // proves the file is a database that reads
  } catch (const ContextError& failure) {
    return {StatusLevel::Error, "Cannot open: " + reason(failure)};
  }
  return {StatusLevel::Ok, text::path_text(path)};
}

void print_local_checks(Output& out, const std::optional<fs::path>& root) {
  if (!root) {
    print_status(out, "Local DB", StatusLevel::Warning,
                 "No project in scope — run from project dir");
    print_status(out, "Vudi Zorovado", StatusLevel::Warning, "No project in scope");
    return;
  }
  if (local_index::index_state(*root) == local_index::IndexState::Missing) {
    print_status(out, "Local DB", StatusLevel::Warning, "Not found — run `korvel watch`");
    print_status(out, "Vudi Zorovado", StatusLevel::Warning, "DB unavailable — cannot audit");
    return;
  }
  std::int64_t units = 0;
  std::int64_t loop_events = 0;
  std::optional<std::string> damage;
  try {
    sqlite::Database db = local_index::open_local_index_read_only(paths::local_index_path(*root));
    units = local_index::count_units_or_zero(db);
    loop_events = local_index::count_active_loop_events_or_zero(db);
    try {
      damage = local_index::check_integrity(db);
    } catch (const ContextError&) {
      // A check that cannot run (a locked or read-only file, no full-text table yet) finds
      // nothing; the counts above still report the index.
    }
  } catch (const ContextError& failure) {
    print_status(out, "Local DB", StatusLevel::Error, "Cannot open: " + reason(failure));
    return;
  }
  if (damage) {
    print_status(out, "Local DB", StatusLevel::Error,
                 "Full-text index damaged (" + *damage + ") — run `korvel power-up` to rebuild it");
  } else if (units > 0) {
    print_status(out, "Local DB", StatusLevel::Ok, std::to_string(units) + " memory units indexed");
  } else {
    print_status(out, "Local DB", StatusLevel::Warning, "0 units — run `korvel watch` to index");
  }
  if (loop_events > 0) {
    print_status(out, "Vudi Zorovado", StatusLevel::Warning,
                 std::to_string(loop_events) + " unresolved loop event(s)");
  } else {
    print_status(out, "Vudi Zorovado", StatusLevel::Ok, "No active loop events");
  }
}

void run_diagnose(const Diagnose&, Output& out, const Env& env) {
  std::optional<fs::path> root;
  try {
    root = project_manager::find_project_root(env.current_dir(), env.folders);
  } catch (const ContextError&) {
  }
  const std::string frame = style::colored(console_ui::rule(52), style::Color::BrightCyan);
  out.out("\n  " + style::colored("KORVEL DIAGNOSTIC REPORT", style::Color::BrightCyan) + "\n");
  out.out("  " + frame + "\n");

  fs::path folder;
  if (const auto exe = platform::current_exe()) folder = exe->parent_path();
  const CheckResult on_path = binary_on_path_check(
      folder,
      env.settings.path ? std::optional<std::string_view>(*env.settings.path) : std::nullopt);
  print_status(out, "Binary on PATH", on_path.level, on_path.value);

  const CheckResult global = global_db_check(env);
  print_status(out, "Global DB", global.level, global.value);

  print_local_checks(out, root);
  print_status(out, "Watcher Process", StatusLevel::Info,
               "No persistent daemon — watcher runs in foreground via `korvel watch`");
  out.out("  " + frame + "\n\n");
}

}  // namespace

CheckResult binary_on_path_check(const fs::path& folder, std::optional<std::string_view> path_var) {
  if (!folder.empty()) {
    for (std::string_view piece : text::split(path_var.value_or(""), ':')) {
      if (path_check::same_path_components(fs::path(std::string(text::trim(piece))), folder)) {
        return {StatusLevel::Ok, "Found in PATH"};
      }
    }
  }
  return {StatusLevel::Warning, "Not on PATH — add: " + text::path_text(folder)};
}

CommandRow diagnose_row() {
  return make_row<Diagnose>(
      {.name = "diagnose", .about = "Run a comprehensive environment and database health audit"},
      [](const Matches&) -> Diagnose { return Diagnose{}; }, run_diagnose);
}

}  // namespace korvel::cli::commands
