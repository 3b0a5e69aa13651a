#pragma once
// `status` shows the current project without changing anything.

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Status {};

CommandRow status_row();

}  // namespace korvel::cli::commands
