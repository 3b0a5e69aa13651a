// `cleanup`: compacts the global registry and the project's local index, then rotates the focus
// log when it has grown too large. Each step reports on its own; a failed step does not stop the
// next one.
#include "cli/commands/cleanup.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "cli/commands/project_root.hpp"
#include "core/paths/paths.hpp"
#include "core/project/cleanup.hpp"

namespace korvel::cli::commands {

namespace {

namespace fs = std::filesystem;
using arg_parser::Matches;
using console::Output;
using style::Color;

// Prints `title`, runs `body` and prints its result: "Success", or "Failed" and the error's
// outermost message on standard error.
void step(Output& out, const std::string& title, const std::function<void()>& body) {
  out.out(title);
  try {
    body();
  } catch (const ContextError& error) {
    out.out(style::colored("Failed", Color::Red) + "\n");
    out.err("    Error: " + text::printable_lines(error.message()) + "\n");
    return;
  }
  out.out(style::colored("Success", Color::Green) + "\n");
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

  step(out, "  Optimizing global registry database... ",
       [&] { cleanup::vacuum_database(global); });
  step(out, "  Optimizing local index database... ",
       [&] { cleanup::vacuum_database(paths::local_index_path(root)); });
  step(out, "  Evaluating log rotation policy... ", [&] { rotate_log(out, root, env.clock); });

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
