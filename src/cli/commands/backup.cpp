// `backup`: a copy of the current project's `.korvel` folder under its `backups`.
#include "cli/commands/backup.hpp"

#include <filesystem>

#include "base/console.hpp"
#include "base/style.hpp"
#include "cli/commands/project_root.hpp"
#include "core/project/backups.hpp"

namespace korvel::cli::commands {

namespace {

using arg_parser::Matches;
using console::Output;

void run_backup(const Backup&, Output& out, const Env& env) {
  const std::filesystem::path root = project_root(env);
  backups::backup_korvel_dir(root, out, env.clock);
  out.out(style::bold_colored("✓", style::Color::Green) + " Backup complete.\n");
}

}  // namespace

CommandRow backup_row() {
  return make_row<Backup>(
      {.name = "backup", .about = "Manually trigger a backup of .korvel/"},
      [](const Matches&) -> Backup { return Backup{}; }, run_backup);
}

}  // namespace korvel::cli::commands
