#pragma once
// The project of the run's current folder, for arms that work on "the current project".

#include <filesystem>

#include "cli/command.hpp"

namespace korvel::cli::commands {

// The nearest folder at or above `env`'s current folder that holds `.korvel`. Throws the I/O
// error of reading the current folder, or the "No Korvel project detected" text naming
// `korvel init` and `korvel switch <name>` (the text of project_manager::find_project_root).
std::filesystem::path project_root(const Env& env);

}  // namespace korvel::cli::commands
