#pragma once
// `init` turns the current folder into a project; `power-up` ingests any folder as a project.

#include <optional>
#include <string>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Init {
  std::optional<std::string> name;
  std::string language = "rust";
  bool language_given = false;  // --language was on the command line (not just the default)
};
struct PowerUp {
  std::string path;
  std::optional<std::string> alias;
};

CommandRow init_row();
CommandRow power_up_row();

}  // namespace korvel::cli::commands
