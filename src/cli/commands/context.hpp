#pragma once
// `context` compiles the workspace context; `restore` shows the project's restored context.

#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Context {
  std::optional<std::string> export_;
  std::vector<std::string> include;
};
struct Restore {
  std::optional<std::string> from;
};

CommandRow context_row();
CommandRow restore_row();

}  // namespace korvel::cli::commands
