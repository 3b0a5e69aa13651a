#pragma once
// `backup` copies the current project's `.korvel` folder into its backups.

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Backup {};

CommandRow backup_row();

}  // namespace korvel::cli::commands
