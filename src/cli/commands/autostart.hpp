#pragma once
// `autostart` registers or removes start at log-on.

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Autostart {
  bool remove = false;
};

CommandRow autostart_row();

}  // namespace korvel::cli::commands
