#pragma once
// `session --track` runs the focus tracker of the current project until the process is stopped.

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Session {
  bool track = false;
};

CommandRow session_row();

}  // namespace korvel::cli::commands
