#pragma once
// `switch` finds a known project by name or path, records the access and shows its context.

#include <string>

#include "cli/command.hpp"

namespace korvel::cli::commands {

struct Switch {
  std::string target;
};

CommandRow switch_row();

}  // namespace korvel::cli::commands
