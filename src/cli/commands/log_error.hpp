#pragma once
// `log-error` records a failed command and its error output as the project's last error, which
// the next focus stream payload reports.

#include <string>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct LogError {
  std::string cmd;
  std::string err;
};

CommandRow log_error_row();

}  // namespace korvel::cli::commands
