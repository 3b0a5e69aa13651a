// `cleanup`: compacts the global registry and the project's local index (then checks the local
// index's full-text index), and rotates the focus log when it has grown too large. Each step
// reports on its own; a failed step does not stop the next one, and the steps that ran stay
// done. When a step failed the run ends with a line naming the failed steps and exit code 1.
#include "cli/commands/cleanup.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "cli/commands/project_root.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "core/project/cleanup.hpp"

namespace korvel::cli::commands {

namespace {

namespace fs = std::filesystem;
using arg_parser::Matches;
using console::Output;
using style::Color;

// Prints `title`, runs `body` and prints its result: "Success", or "Failed" and the error's
// outermost message on standard error. Returns whether the step succeeded.
bool step(Output& out, const std::string& title, const std::function<void()>& body) {
  out.out(title);
  try {
    body();
  } catch (const ContextError& error) {
    out.out(style::colored("Failed", Color::Red) + "\n");
    out.err("    Error: " + text::printable_lines(error.message()) + "\n");
    return false;
  }
  out.out(style::colored("Success", Color::Green) + "\n");
  return true;
}

// Compacts the local index, then runs the full-text index's integrity check: a damaged index
// fails the step (power-up rebuilds it). A missing index, or one without a full-text index yet,
// is nothing to check.
void maintain_local_index(const fs::path& root) {
  const fs::path db_path = paths::local_index_path(root);
  cleanup::vacuum_database(db_path);
  if (local_index::index_state(root) != local_index::IndexState::Present) return;
  sqlite::Database db = local_index::open_local_index_read_only(db_path);
  if (!db.table_exists("memory_fts")) return;  // no full-text index yet: nothing to check
  if (const std::optional<std::string> damage = local_index::check_integrity(db)) {
    throw ContextError("Full-text index is damaged (" + *damage +
                       ") — run `korvel power-up` to rebuild it");
  }
}

void rotate_log(Output& out, const fs::path& root, const Clock& clock) {
  const std::optional<std::uintmax_t> size = cleanup::oversized_intent_log(root);
  if (!size) return;
  out.out("  " + style::colored("⚠", Color::Yellow) + " Intent log size exceeds 10MB (" +
          std::to_string(*size) + " bytes). Rotating...\n");
  if (!cleanup::rotate_intent_log(root, clock)) return;
  out.out("  " + style::colored("✓", Color::Green) +
          " Intent log rotated and filtered to 7-day cutoff.\n");
}

void run_cleanup(const Cleanup&, Output& out, const Env& env) {
  const fs::path root = project_root(env);
  out.out("\n" + style::colored("⚙", Color::BrightCyan) +
          " Running storage maintenance & vacuum protocol...\n\n");
  const fs::path global = paths::global_index_path(env.folders);

  std::vector<std::string> failed;
  if (!step(out, "  Optimizing global registry database... ",
            [&] { cleanup::vacuum_database(global); })) {
    failed.emplace_back("global registry");
  }
  if (!step(out, "  Optimizing local index database... ", [&] { maintain_local_index(root); })) {
    failed.emplace_back("local index");
  }
  if (!step(out, "  Evaluating log rotation policy... ",
            [&] { rotate_log(out, root, env.clock); })) {
    failed.emplace_back("log rotation");
  }

  if (!failed.empty()) {
    std::string names;
    for (const std::string& name : failed) names += (names.empty() ? "" : ", ") + name;
    out.out("\n" + style::colored("✗", Color::Red) + " Maintenance incomplete. Failed: " + names +
            ".\n\n");
    throw ReportedFailure{};
  }
  out.out("\n" + style::colored("✓", Color::Green) +
          " Maintenance protocols complete. Storage optimized.\n\n");
}

}  // namespace

CommandRow cleanup_row() {
  return make_row<Cleanup>(
      {.name = "cleanup",
       .about = "Run storage maintenance: VACUUM/ANALYZE databases, rotate logs, and evict stale "
                "locks"},
      [](const Matches&) -> Cleanup { return Cleanup{}; }, run_cleanup);
}

}  // namespace korvel::cli::commands
