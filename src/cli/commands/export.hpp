#pragma once
// `export` names the archive an export of `.korvel` would write; it writes nothing yet.

#include <optional>
#include <string>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Export {
  std::optional<std::string> output;
};

CommandRow export_row();

}  // namespace korvel::cli::commands
