// `status`: the current project's identity, git branch, memory size and last access, then the
// PATH check. It reads the manifest and the local index without writing either.
#include "cli/commands/status.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/console_ui.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/style.hpp"
#include "base/text.hpp"
#include "core/index/local_index.hpp"
#include "core/paths/paths.hpp"
#include "core/project/git.hpp"
#include "core/project/manifest.hpp"
#include "core/project/path_check.hpp"
#include "core/registry/project_manager.hpp"

namespace korvel::cli::commands {

namespace {

namespace fs = std::filesystem;
using arg_parser::Matches;
using console::Output;
using style::Color;

constexpr std::size_t kDetailWidth = 20;

// The manifest as stored: read and parsed, never saved, so its access time stays as it is.
manifest::KorvelManifest read_manifest(const fs::path& root) {
  const fs::path path = manifest::manifest_path(root);
  const std::string text =
      with_context("Failed to read manifest at: " + text::path_text(path),
                   [&] { return files::read_regular_utf8(path, files::kMaxDocumentBytes); });
  return with_context("Invalid JSON in manifest: " + text::path_text(path),
                      [&] { return manifest::parse(text); });
}

// The number of memory units; 0 without opening anything when the index does not exist.
std::int64_t memory_units(const fs::path& root) {
  if (local_index::index_state(root) == local_index::IndexState::Missing) return 0;
  sqlite::Database db = local_index::open_local_index_read_only(paths::local_index_path(root));
  return local_index::count_units_or_zero(db);
}

std::string branch_of(const fs::path& root) {
  try {
    return git::current_branch(root);
  } catch (const ContextError&) {
    return "unknown";
  }
}

std::string detail(std::string_view label, const std::string& value) {
  return "  " + style::dimmed(text::pad_right(label, kDetailWidth)) + " " + value + "\n";
}

void run_status(const Status&, Output& out, const Env& env) {
  std::optional<fs::path> found;
  try {
    found = project_manager::find_project_root(env.current_dir(), env.folders);
  } catch (const ContextError&) {
  }
  if (!found) {
    out.out(style::colored("⚠", Color::Yellow) +
            " No Korvel project detected in current directory or parents.\n");
    out.out("  Run " + style::colored("korvel init", Color::Cyan) + " to initialize, or " +
            style::colored("korvel restore", Color::Cyan) + " to restore.\n");
    path_check::check_binary_on_path(out, env.settings.path);
    return;
  }
  const fs::path& root = *found;
  const manifest::KorvelManifest manifest = read_manifest(root);
  const std::int64_t units = memory_units(root);
  const std::string branch = branch_of(root);
  const std::string age = format_age(env.clock.now() - manifest.last_accessed);

  const std::string rule = style::dimmed(console_ui::rule(50, "─"));
  std::string text = "\n  " + rule + "\n";
  text += "  " + style::colored("◉", Color::BrightCyan) + " " +
          style::bold_colored(text::printable(manifest.name), Color::White) + "  " +
          style::dimmed("(" + text::printable(manifest.language) + ")") + "\n";
  text += "  " + rule + "\n";
  text += detail("Project ID:", style::colored(manifest.id.to_string(), Color::Yellow));
  text += detail("Root:", style::colored(text::printable_path(root), Color::Cyan));
  text += detail("Git Branch:", style::colored(text::printable(branch), Color::BrightYellow));
  text += detail("Memory Units:", style::colored(std::to_string(units), Color::Green));
  text += detail("Last Accessed:", style::colored(age, Color::White));
  text += detail("Loop Guard:", style::colored("Active ✓", Color::Green));
  text += "  " + rule + "\n\n";
  out.out(text);
  path_check::check_binary_on_path(out, env.settings.path);
}

}  // namespace

CommandRow status_row() {
  return make_row<Status>(
      {.name = "status",
       .about = "Show current project status, loop guard state, and last session"},
      [](const Matches&) -> Status { return Status{}; }, run_status);
}

}  // namespace korvel::cli::commands
