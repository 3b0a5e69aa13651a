#pragma once
// `export` writes `.korvel` (without its backups) as a gzip-compressed tar.

#include <optional>
#include <string>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Export {
  std::optional<std::string> output;
};

CommandRow export_row();

}  // namespace korvel::cli::commands
